#!/usr/bin/env bash
# Benchmark of the shimeji pack import: a 100 MB pack as a ZIP archive and as a folder, three
# imports of each, each in a process of its own: the time, and the peak memory above the
# process's size before the import.
#
#   bench/import_bench.sh [RUNS]
#
# Needs a configured build folder (./scripts/build).
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-3}
cmake --build build --target import_bench >/dev/null
tool=build/import_bench
work=$(mktemp -d /tmp/wobbin-import-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
"$tool" make "$work"
echo "source: $(du -sm "$work/Pack.zip" | cut -f1) MB zip, $(du -sm "$work/Pack" | cut -f1) MB folder"
for source in "$work/Pack.zip" "$work/Pack"; do
  for _ in $(seq "$runs"); do "$tool" run "$source"; done
done

#!/usr/bin/env bash
# Benchmark of the shimeji pack import: a 100 MB pack as a ZIP archive and as a folder, and a ZIP
# of 9,000 characters of one picture each, three imports of each, each in a process of its own:
# the time, and the peak memory above the process's size before the import. Then the start-up
# over stores of many characters (none; three packs of 9,000; one pack.json of 100,000): how soon
# the program shows its first pet under Xvfb.
#
#   bench/import_bench.sh [RUNS] [--base REF]
#
# --base REF measures the commit REF the same way, in the same run (built once per commit in
# build/bench/base-<commit>). Needs a configured build folder (./scripts/build), Xvfb, xcompmgr
# and dbus-daemon.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/base_build.sh

base_options "" "$@"
runs=${args[0]:-3}

cmake --build build --target import_bench wobbin-pet >/dev/null
builds=("build")
if [ -n "$base_ref" ]; then
  base_build "$base_ref" import_bench
  base_build "$base_ref" wobbin-pet
  builds+=("$base_build_dir")
fi

work=$(mktemp -d /tmp/wobbin-import-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
build/import_bench make "$work"
echo "source: $(du -sm "$work/Pack.zip" | cut -f1) MB zip, $(du -sm "$work/Pack" | cut -f1) MB folder"
for dir in "${builds[@]}"; do
  [ "$dir" = build ] && echo "== this tree" || echo "== $base_ref"
  for source in "$work/Pack.zip" "$work/Pack" "$work/Many.zip"; do
    for _ in $(seq "$runs"); do "$dir/import_bench" run "$source"; done
  done
  for store in "0 0" "3 9000" "1 100000"; do
    # shellcheck disable=SC2086
    for _ in $(seq "$runs"); do build/import_bench start "$dir/wobbin-pet" $store 240; done
  done
done

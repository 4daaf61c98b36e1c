#!/usr/bin/env bash
# Benchmark of how long the self-updater holds the program's event loop: the local maker's variant
# installs a bundle of 100 MB (the program and incompressible filler) from the tray, three rounds,
# while a probe samples where the main thread is; prints the longest stretch the main thread spent
# away from its event loop during each install, and over an idle stretch before it.
#
#   bench/update_bench.sh [--base REF] [--rounds N] [--mb SIZE_OF_THE_BUNDLE_IN_MB] [--idle SECONDS]
#
# --base REF measures the program of another commit instead, built once in build/bench/base-<commit>.
#
# Needs a configured build folder (./scripts/build), Xvfb, xcompmgr, trayer and libgtest-dev. Uses
# the local maker's site port, so it waits while an updater test holds it.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/base_build.sh

base_options "" "$@"

cmake --build build --target wobbin-pet-local-maker >/dev/null
program=build/wobbin-pet-local-maker
key=build/local-maker/secret.key
if [ -n "$base_ref" ]; then
  base_build "$base_ref" wobbin-pet-local-maker
  program=$base_build_dir/wobbin-pet-local-maker
  key=$base_build_dir/local-maker/secret.key
fi
port=$(sed -n 's/^WOBBIN_LOCAL_MAKER_PORT:STRING=//p' build/CMakeCache.txt)
mkdir -p build/bench
tool=build/bench/update_bench
sources=(bench/update_bench.cpp tests/e2e/harness.cpp tests/e2e/tray_menu.cpp tests/e2e/local_site.cpp
         tools/minisign_keys.cpp tools/png_write.cpp)
if out_of_date "$tool" "${sources[@]}" tests/e2e/harness.h tests/e2e/tray_menu.h tests/e2e/local_site.h; then
  g++ -std=c++20 -O2 -Wall -Wextra -Itests/e2e -Itools -o "$tool" "${sources[@]}" \
    -DWOBBIN_LOCAL_MAKER_PORT="$port" -DWOBBIN_BINARY="\"$PWD/build/wobbin-pet\"" \
    -DWOBBIN_ARTIFACTS="\"$PWD/build/bench/update-artifacts\"" \
    -lgtest -lX11 -lXtst -lsodium -lz -lpthread
fi
work=$(mktemp -d /tmp/wobbin-update-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
echo "program: $program"
"$tool" "$program" "$key" "$work" "${args[@]}"

#!/usr/bin/env bash
# Benchmark of the pet windows against a base build (by default main), both measured in the same
# run, round after round: first paint, CPU of each process (UI, web, network, X server,
# compositor) with the pets awake and asleep, frames per second, and memory (PSS) per added pet,
# with 1 and 5 pets. The pets nap 300 s after the last input, as for a user: a run lasts about
# 6 minutes, and runs overlap while they wait (3 rounds of two builds and two counts: about 20).
#
#   bench/pets_bench.sh [--base REF | --no-base] [--rounds N] [--idle SECONDS] [--settle SECONDS]
#                       [--ui-alone SECONDS] [--counts 1,5] [--awake-only] [--help]
#
# The base is built once per commit in build/bench/base-<commit>. Needs a built app (cmake --build
# build), Xvfb, xcompmgr and the X11 headers (with XDamage, XTest and XScreenSaver).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/base_build.sh

app=build/wobbin-pet

base_options main "$@"

mkdir -p build/bench
tool=build/bench/pets_bench
if out_of_date "$tool" bench/pets_bench.cpp bench/bench_desktop.h; then
  g++ -std=c++20 -O2 -Wall -Wextra -pthread -o "$tool" bench/pets_bench.cpp -lX11 -lXdamage -lXfixes -lXss -lXtst
fi

for a in "${args[@]}"; do
  case "$a" in --help|-h) exec "$tool" --help ;; esac
done
[ -x "$app" ] || { echo "build the app first: cmake --build build" >&2; exit 2; }

base_args=()
if [ -n "$base_ref" ]; then
  base_build "$base_ref" wobbin-pet
  base_args=(--base "$base_build_dir/wobbin-pet" --base-name "$base_ref")
fi
exec "$tool" "$app" "${base_args[@]}" "${args[@]}"

#!/usr/bin/env bash
# Benchmark of the shimeji overlay against a base build (by default main), both measured in the
# same run, round after round: 1 and 10 walking characters drawn from the built-in pictures beside
# the app alone, CPU of every process involved, frames per second, memory, and the machine's load
# while each figure was taken, under a private Xvfb and compositor.
#
#   bench/overlay_bench.sh [--base REF | --no-base] [--rounds 3] [--seconds 60] [--settle 10]
#                          [--counts 1,10]
#
# The base is built once per commit in build/bench/base-<commit>. Needs a built app (cmake --build
# build), Xvfb, xcompmgr and the X11 headers (with XDamage and XFixes).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/base_build.sh

app=build/wobbin-pet
[ -x "$app" ] || { echo "build the app first: cmake --build build" >&2; exit 2; }

base_options main "$@"

mkdir -p build/bench
tool=build/bench/overlay_bench
if out_of_date "$tool" bench/overlay_bench.cpp bench/bench_desktop.h; then
  g++ -std=c++20 -O2 -Wall -Wextra -o "$tool" bench/overlay_bench.cpp -lX11 -lXdamage -lXfixes
fi

base_args=()
if [ -n "$base_ref" ]; then
  base_build "$base_ref" wobbin-pet
  base_args=(--base "$base_build_dir/wobbin-pet" --base-name "$base_ref")
fi
exec "$tool" "$app" shimeji "${base_args[@]}" "${args[@]}"

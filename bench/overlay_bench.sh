#!/usr/bin/env bash
# Benchmark of the shimeji overlay: 1, 10 and 50 walking characters drawn from the built-in
# pictures, CPU of every process involved, frames per second and memory, under a private Xvfb
# and compositor.
#
#   bench/overlay_bench.sh [--seconds 60] [--settle 10] [--counts 1,10,50] [--rounds 1]
#
# Needs a built app (cmake --build build), Xvfb, xcompmgr and the X11 headers.
set -euo pipefail
cd "$(dirname "$0")/.."

app=build/wobbin-pet
[ -x "$app" ] || { echo "build the app first: cmake --build build" >&2; exit 2; }
mkdir -p build/bench
tool=build/bench/overlay_bench
if [ ! -x "$tool" ] || [ bench/overlay_bench.cpp -nt "$tool" ] || [ bench/bench_desktop.h -nt "$tool" ]; then
  g++ -std=c++20 -O2 -Wall -Wextra -o "$tool" bench/overlay_bench.cpp -lX11 -lXdamage -lXfixes
fi
exec "$tool" "$app" shimeji "$@"

#!/usr/bin/env bash
# Benchmark of the pet windows: start-to-first-paint, idle CPU of the whole process tree and
# memory (PSS) with 1, 5 and 10 pets, each run under its own Xvfb and compositor.
#
#   bench/pets_bench.sh [--idle SECONDS] [--settle SECONDS] [--counts 1,5,10]
#
# Needs a built app (cmake --build build), Xvfb, xcompmgr and the X11 headers.
set -euo pipefail
cd "$(dirname "$0")/.."

app=build/wobbin-pet
[ -x "$app" ] || { echo "build the app first: cmake --build build" >&2; exit 2; }
mkdir -p build/bench
tool=build/bench/pets_bench
if [ ! -x "$tool" ] || [ bench/pets_bench.cpp -nt "$tool" ]; then
  g++ -std=c++20 -O2 -Wall -Wextra -o "$tool" bench/pets_bench.cpp -lX11
fi
exec "$tool" "$app" "$@"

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

app=build/wobbin-pet
[ -x "$app" ] || { echo "build the app first: cmake --build build" >&2; exit 2; }

base_ref=main
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --base) base_ref="$2"; shift 2 ;;
    --no-base) base_ref=""; shift ;;
    *) args+=("$1"); shift ;;
  esac
done

mkdir -p build/bench
tool=build/bench/overlay_bench
if [ ! -x "$tool" ] || [ bench/overlay_bench.cpp -nt "$tool" ] || [ bench/bench_desktop.h -nt "$tool" ]; then
  g++ -std=c++20 -O2 -Wall -Wextra -o "$tool" bench/overlay_bench.cpp -lX11 -lXdamage -lXfixes
fi

base_args=()
if [ -n "$base_ref" ]; then
  commit=$(git rev-parse --verify "$base_ref^{commit}")
  dir=$PWD/build/bench/base-$commit
  if [ ! -x "$dir/build/wobbin-pet" ]; then
    echo "building the base $base_ref ($commit) in $dir" >&2
    rm -rf "$dir/src" && mkdir -p "$dir/src"
    git archive "$commit" | tar -x -C "$dir/src"
    if cmp -s pages/package-lock.json "$dir/src/pages/package-lock.json" && [ -d pages/node_modules ]; then
      ln -s "$PWD/pages/node_modules" "$dir/src/pages/node_modules"
    else
      (cd "$dir/src/pages" && npm ci --no-audit --no-fund >/dev/null)
    fi
    launcher=()
    if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
    [ -f "$dir/build/CMakeCache.txt" ] || cmake -S "$dir/src" -B "$dir/build" -G Ninja "${launcher[@]}" >/dev/null
    cmake --build "$dir/build" --target wobbin-pet -j4 >&2
  fi
  base_args=(--base "$dir/build/wobbin-pet" --base-name "$base_ref")
fi
exec "$tool" "$app" shimeji "${base_args[@]}" "${args[@]}"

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

app=build/wobbin-pet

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
tool=build/bench/pets_bench
if [ ! -x "$tool" ] || [ bench/pets_bench.cpp -nt "$tool" ] || [ bench/bench_desktop.h -nt "$tool" ]; then
  g++ -std=c++20 -O2 -Wall -Wextra -pthread -o "$tool" bench/pets_bench.cpp -lX11 -lXdamage -lXfixes -lXss -lXtst
fi

for a in "${args[@]}"; do
  case "$a" in --help|-h) exec "$tool" --help ;; esac
done
[ -x "$app" ] || { echo "build the app first: cmake --build build" >&2; exit 2; }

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
    [ -f "$dir/build/CMakeCache.txt" ] || cmake -S "$dir/src" -B "$dir/build" -G Ninja >/dev/null
    cmake --build "$dir/build" --target wobbin-pet -j4 >&2
  fi
  base_args=(--base "$dir/build/wobbin-pet" --base-name "$base_ref")
fi
exec "$tool" "$app" "${base_args[@]}" "${args[@]}"

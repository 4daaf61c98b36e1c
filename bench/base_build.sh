# Sourced by the benchmark scripts, from the repository's top folder.

# base_options DEFAULT ARG...: takes --base REF and --no-base out of the arguments; sets base_ref
# (DEFAULT when neither is given, empty for none) and args (the rest).
base_options() {
  base_ref=$1
  shift
  args=()
  while [ $# -gt 0 ]; do
    case "$1" in
      --base) base_ref="$2"; shift 2 ;;
      --no-base) base_ref=""; shift ;;
      *) args+=("$1"); shift ;;
    esac
  done
}

# base_build REF TARGET: builds TARGET of the commit REF names, once per commit, in
# build/bench/base-<commit>; sets base_build_dir to that build folder.
base_build() {
  local ref=$1 target=$2 commit dir
  commit=$(git rev-parse --verify "$ref^{commit}")
  dir=$PWD/build/bench/base-$commit
  if [ ! -x "$dir/build/$target" ]; then
    echo "building the base $ref ($commit) in $dir" >&2
    rm -rf "$dir/src" && mkdir -p "$dir/src"
    git archive "$commit" | tar -x -C "$dir/src"
    if cmp -s pages/package-lock.json "$dir/src/pages/package-lock.json" && [ -d pages/node_modules ]; then
      ln -s "$PWD/pages/node_modules" "$dir/src/pages/node_modules"
    else
      (cd "$dir/src/pages" && npm ci --no-audit --no-fund >/dev/null)
    fi
    local launcher=()
    if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
    [ -f "$dir/build/CMakeCache.txt" ] || cmake -S "$dir/src" -B "$dir/build" -G Ninja "${launcher[@]}" >/dev/null
    cmake --build "$dir/build" --target "$target" -j4 >&2
  fi
  base_build_dir=$dir/build
}

# out_of_date TOOL FILE...: whether TOOL is missing or older than one of the files it is built from.
out_of_date() {
  local tool=$1 file
  shift
  [ -x "$tool" ] || return 0
  for file in "$@"; do
    [ "$file" -nt "$tool" ] && return 0
  done
  return 1
}

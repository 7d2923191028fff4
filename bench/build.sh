# Sourced by the bench scripts: sets `build` to the folder given as the script's first argument,
# or builds the named targets in the release preset's folder (four jobs: the machine is shared)
# and sets it to that.
# usage: bench_build "$root" "${1:-}" TARGET...
bench_build() {
  local root=$1 given=$2
  shift 2
  if [ -n "$given" ]; then
    build=$(cd "$given" && pwd)
  else
    cmake --preset release -S "$root" >/dev/null
    cmake --build "$root/build/release" -j4 --target "$@" >/dev/null
    build=$root/build/release
  fi
}

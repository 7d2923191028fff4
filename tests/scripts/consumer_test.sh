#!/usr/bin/env bash
# Installs the build into a temporary prefix, moves the tree elsewhere (nothing in it may name
# where it was made or installed), then builds and runs a small program against it twice:
# through find_package(adpcm CONFIG) and through pkg-config; then builds it twice more with the
# project's sources pulled into its own build, by add_subdirectory and by FetchContent from a
# local path, where only the library may be built and neither libsndfile nor libsoxr is looked
# for. Each writes the coded file of a source through the library, which must be adpenc's file
# byte for byte.
# usage: consumer_test.sh BUILD_DIR CONSUMER_SOURCE_DIR VERSION CXX_COMPILER
# Extra compiler and linker flags for the consumer (a sanitized build's) come in ADP_CONSUMER_FLAGS.
set -euo pipefail
build=$1 src=$2 version=$3 cxx=$4
read -r -a flags <<<"${ADP_CONSUMER_FLAGS:-}"
work=$(mktemp -d "${TMPDIR:-/tmp}/adp-consumer-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/installed" >"$work/install.log"
mv "$work/installed" "$work/moved"
prefix=$work/moved
if grep -rIl -e "$work/installed" -e "$(cd "$build" && pwd)" -e "$(cd "$src/../.." && pwd)" \
  "$prefix"; then
  fail "the files above name the build, source or install folder"
fi

# CMake: the exact version is found, and a newer major version is refused.
cmake -S "$src" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" -DADP_VERSION="$version" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="${flags[*]}" -DCMAKE_BUILD_TYPE=Release \
  >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "find_package(adpcm $version)"; }
cmake --build "$work/cmake" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "build"; }
# An odd length: the lone last byte is a sample of its own, paired with silence.
head -c 300001 /dev/urandom >"$work/source.wav"
"$build/bin/adpenc" "$work/source.wav" "$work/adpenc" >/dev/null
"$work/cmake/consumer" "$version" "$work/source.wav" "$work/cmake" ||
  fail "the consumer built through CMake"
cmp "$work/adpenc.dat" "$work/cmake.dat" || fail "the consumer's coded file is not adpenc's"
next_major=$((${version%%.*} + 1)).0.0
if cmake -S "$src" -B "$work/cmake-next" -DCMAKE_PREFIX_PATH="$prefix" \
  -DADP_VERSION="$next_major" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null 2>&1; then
  fail "find_package(adpcm $next_major EXACT) accepted version $version"
fi

# The sources pulled in: the library alone is configured and built (no program, test or
# benchmark target, nothing that finds libsndfile, libsoxr, GoogleTest or Google Benchmark, which
# are made unfindable here), and the program's build type is its own.
project_src=$(cd "$src/../.." && pwd)
for how in subdirectory fetch; do
  cmake -S "$src" -B "$work/$how" -DADP_HOW=$how -DADP_SOURCE="$project_src" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="${flags[*]}" -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >"$work/$how.log" 2>&1 ||
    { cat "$work/$how.log"; fail "configure with the sources pulled in by $how"; }
  targets=$(cmake --build "$work/$how" --target help)
  for target in adpenc adptool gensource coder_test demo; do
    if grep -qE "^\.\.\. $target( |$)" <<<"$targets"; then
      fail "pulled in by $how, the project makes the target $target"
    fi
  done
  grep -qxF "CMAKE_BUILD_TYPE:STRING=Debug" "$work/$how/CMakeCache.txt" ||
    fail "pulled in by $how, the project changed the build type"
  cmake --build "$work/$how" >"$work/$how-build.log" 2>&1 ||
    { cat "$work/$how-build.log"; fail "build with the sources pulled in by $how"; }
  "$work/$how/consumer" "$version" "$work/source.wav" "$work/$how" ||
    fail "the consumer built with the sources pulled in by $how"
  cmp "$work/adpenc.dat" "$work/$how.dat" || fail "the consumer's coded file ($how) is not adpenc's"
done

# pkg-config, with nothing but the moved tree on its path.
if ! command -v pkg-config >/dev/null; then
  echo "pkg-config is not installed: its half of the test is skipped"
  exit 77
fi
pcdir=$(dirname "$(find "$prefix" -name adpcm.pc)")
export PKG_CONFIG_LIBDIR=$pcdir PKG_CONFIG_PATH=
got=$(pkg-config --modversion adpcm)
[[ $got == "$version" ]] || fail "pkg-config --modversion adpcm gives $got, not $version"
# pkg-config escapes a space in a path (TMPDIR='/tmp/a b') with a backslash, which read takes
# as the shell would, without evaluating anything else.
# shellcheck disable=SC2162
read -a pc <<<"$(pkg-config --cflags --libs adpsearch)"
[[ ${pc[0]} == -I* && ${pc[0]#-I} -ef $prefix/include ]] ||
  fail "pkg-config --cflags adpsearch gives ${pc[0]}, not the moved tree's include folder"
"$cxx" -std=c++20 "${flags[@]}" "$src/consumer.cpp" "${pc[@]}" -o "$work/consumer-pc" ||
  fail "build through pkg-config"
# Shared coder libraries (BUILD_SHARED_LIBS) in a prefix of its own are found as any such are.
# shellcheck disable=SC2162
IFS= read libdir <<<"$(pkg-config --variable=libdir adpcm)"
[[ $libdir -ef $pcdir/.. ]] || fail "pkg-config --variable=libdir adpcm gives $libdir, not $pcdir/.."
LD_LIBRARY_PATH=$libdir "$work/consumer-pc" "$version" "$work/source.wav" "$work/pc" ||
  fail "the consumer built through pkg-config"
cmp "$work/adpenc.dat" "$work/pc.dat" || fail "the consumer's coded file (pkg-config) is not adpenc's"


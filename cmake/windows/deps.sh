#!/usr/bin/env bash
# Builds the libraries adptool.exe links, static, for 64-bit Windows: libsndfile with the
# codecs it reads through (libogg, libvorbis, libFLAC, libopus, and mpg123 with LAME, since
# libsndfile's CMake enables MPEG only where it finds both) and libsoxr, from Debian's source
# packages of the machine's release, with Debian's patches. Each is built as small as it goes,
# with Ninja: the library alone, no programs, tests or documents.
# usage: bash cmake/windows/deps.sh DIR     (sources in DIR/src, the libraries in DIR/lib ...)
# Sources already fetched into DIR/src are used again; DIR/.complete marks a finished build and
# holds this script's SHA-256, so that the build sees when the script changed since.
# At most 4 compile jobs at once (ADP_DEPS_JOBS to change it).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 1 ] || { echo "usage: deps.sh DIR" >&2; exit 2; }
mkdir -p "$1"; dir=$(cd "$1" && pwd)
src=$dir/src build=$dir/build log=$dir/log
mkdir -p "$src" "$build" "$log"
rm -f "$dir/.complete"
host=x86_64-w64-mingw32
jobs=${ADP_DEPS_JOBS:-4}
lane=$(( jobs > 1 ? jobs / 2 : 1 ))
start=$SECONDS

# --- sources: Debian's source packages, through apt with a private sources list and cache (the
# machine's apt configuration is left alone), checked against their .dsc's sums.
packages=(libogg libvorbis flac opus mpg123 lame libsoxr libsndfile)
fetch() {
  local state=$src/.apt uri suite
  mkdir -p "$state/lists/partial" "$state/cache/archives/partial"
  uri=$( { grep -h -E '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '{print $2}' || true
           grep -h -E '^deb ' /etc/apt/sources.list 2>/dev/null | awk '{print $2}' || true; } |
         grep -E '/debian/?$' | head -n 1 || true)
  [ -n "$uri" ] || { echo "deps.sh: no Debian archive in the apt sources" >&2; exit 1; }
  suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
  echo "deb-src $uri $suite main" > "$state/sources.list"
  apt=(apt-get -qq -o Dir::Etc::SourceList="$state/sources.list" -o Dir::Etc::SourceParts=/dev/null
       -o Dir::State::Lists="$state/lists" -o Dir::Cache="$state/cache" -o APT::Sandbox::User=root)
  "${apt[@]}" update
  local pkg line url name sum
  for pkg in "${packages[@]}"; do
    [ -e "$src/$pkg/.unpacked" ] && continue
    rm -rf "${src:?}/$pkg"; mkdir -p "$src/$pkg/files"
    # Each file of the package by apt's own downloader with its sum; the signatures (.asc) of
    # upstream tarballs are left out, as the archive does not always carry them.
    "${apt[@]}" --print-uris source "$pkg" 2>/dev/null | grep "^'" | while read -r url name _ sum; do
      case $name in *.asc) continue ;; esac
      /usr/lib/apt/apt-helper -qq -o APT::Sandbox::User=root download-file "${url//\'/}" "$src/$pkg/files/$name" "$sum" >/dev/null
    done
    unpack "$pkg"
  done
}
# dpkg-source -x without the signatures: the upstream tarball, debian/, then debian/patches in
# the series' order.
unpack() {
  local pkg=$1 top=$src/$1/tree p opt
  mkdir -p "$top"
  tar -xf "$(ls "$src/$pkg"/files/*.orig.tar.*)" -C "$top" --strip-components=1
  tar -xf "$(ls "$src/$pkg"/files/*.debian.tar.*)" -C "$top"
  if [ -f "$top/debian/patches/series" ]; then
    while read -r p opt; do
      case $p in ''|'#'*) continue ;; esac
      patch -s -d "$top" "${opt:--p1}" < "$top/debian/patches/$p"
    done < "$top/debian/patches/series"
  fi
  touch "$src/$pkg/.unpacked"
}

# --- builds
export PKG_CONFIG_LIBDIR=$dir/lib/pkgconfig PKG_CONFIG_PATH=
export CFLAGS="-O2" CXXFLAGS="-O2"
cm() { # cmake package, its options
  local pkg=$1; shift
  rm -rf "${build:?}/$pkg" &&
  cmake -S "$src/$pkg/tree" -B "$build/$pkg" -G Ninja --toolchain "$here/toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$dir" -DADP_WINDOWS_DEPS="$dir" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF -DCMAKE_POLICY_DEFAULT_CMP0077=NEW \
    -Wno-dev "$@" &&
  cmake --build "$build/$pkg" -j "$lane" &&
  cmake --install "$build/$pkg"
}
ac() { # autotools package, its configure options
  local pkg=$1; shift
  rm -rf "$build/$pkg" && cp -a "$src/$pkg/tree" "$build/$pkg" &&
  (cd "$build/$pkg" && ./configure -q --host=$host --prefix="$dir" --disable-shared --enable-static \
     CC=$host-gcc-posix "$@" && make -j "$lane" && make install)
}
step() { # package, then the command that builds it; the output to DIR/log/package.log
  local pkg=$1 t=$SECONDS; shift
  if "$@" > "$log/$pkg.log" 2>&1; then
    echo "deps.sh: $pkg built in $((SECONDS - t)) s"
  else
    echo "deps.sh: $pkg failed; the end of $log/$pkg.log:" >&2; tail -n 30 "$log/$pkg.log" >&2
    return 1
  fi
}

fetch
echo "deps.sh: sources ready in $((SECONDS - start)) s"

# Two lanes of half the jobs each: the Xiph chain, and the rest, which needs nothing of it.
(
  step libogg cm libogg -DINSTALL_DOCS=OFF
  # With the flags its configure gives an x86 Linux build, which Debian's package is (-O2 from
  # Debian's own flags after them): the decoder's floating point then rounds as on Linux, and
  # an Ogg Vorbis source decodes to the same samples (it differs by 1 in some without
  # -ffast-math). Only the library is built so: the programs are linked without it.
  step libvorbis cm libvorbis -DCMAKE_BUILD_TYPE=None \
    -DCMAKE_C_FLAGS="-O2 -ffast-math -mno-ieee-fp -fsigned-char -D_REENTRANT -DUSE_MEMORY_H"
  step flac cm flac -DBUILD_CXXLIBS=OFF -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF \
    -DBUILD_DOCS=OFF -DINSTALL_MANPAGES=OFF -DWITH_OGG=ON -DWITH_STACK_PROTECTOR=OFF \
    -DWITH_FORTIFY_SOURCE=OFF
) & xiph=$!
(
  # opus 1.3.1's tarball lacks a file its CMake build includes: its configure instead.
  step opus ac opus --disable-doc --disable-extra-programs --disable-stack-protector
  # Its configure fortifies the build whatever it is told; on mingw-w64 the checked calls
  # (__memcpy_chk) are libssp's, which a static link must then name.
  sed -i 's/^Libs.private:.*/& -lssp/' "$dir/lib/pkgconfig/opus.pc"
  step libsoxr cm libsoxr -DBUILD_TESTS=OFF -DBUILD_EXAMPLES=OFF -DWITH_OPENMP=OFF \
    -DWITH_LSR_BINDINGS=OFF
  # libsoxr installs no soxr.pc on Windows; adptool finds it through one.
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/libsoxr/CMakeCache.txt")
  printf '%s\n' "prefix=$dir" 'libdir=${prefix}/lib' 'includedir=${prefix}/include' '' \
    'Name: soxr' 'Description: High quality, one-dimensional sample-rate conversion library' \
    "Version: ${version:-0.1.3}" 'Libs: -L${libdir} -lsoxr' 'Cflags: -I${includedir}' \
    > "$dir/lib/pkgconfig/soxr.pc"
  step mpg123 ac mpg123 --disable-components --enable-libmpg123 --with-cpu=x86-64 \
    --disable-modules
  step lame ac lame --disable-frontend --disable-decoder --disable-gtktest \
    --disable-analyzer-hooks
) & other=$!
ok=1
wait $xiph || ok=0
wait $other || ok=0
((ok)) || exit 1

lane=$jobs
# FLAC__NO_DLL: libFLAC's headers otherwise declare its calls as imports from a DLL.
step libsndfile cm libsndfile -DCMAKE_C_FLAGS=-DFLAC__NO_DLL -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF -DENABLE_CPACK=OFF \
  -DENABLE_EXTERNAL_LIBS=ON -DENABLE_MPEG=ON -DINSTALL_MANPAGES=OFF -DBUILD_REGTEST=OFF \
  -DENABLE_PACKAGE_CONFIG=OFF
# libsndfile must have found every codec: a build without one reads less than Linux's.
for f in HAVE_EXTERNAL_XIPH_LIBS HAVE_MPEG; do
  grep -q "^#define $f 1" "$build/libsndfile/src/config.h" ||
    { echo "deps.sh: libsndfile was configured without $f" >&2; exit 1; }
done
sha256sum < "$here/deps.sh" | cut -d " " -f 1 > "$dir/.complete"
echo "deps.sh: all built in $((SECONDS - start)) s"

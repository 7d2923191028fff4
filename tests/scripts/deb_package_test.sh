#!/usr/bin/env bash
# `cpack -G DEB` from the build folder makes three packages: adpenc alone, adptool with its
# libraries, and libadpcm-dev; and python3-adpcm where the build has the Python module. Checks what each holds, its control fields, changelog and
# copyright, that its Depends name the package of every shared library its programs load,
# lintian's verdict and, in a hardened build (ADP_HARDEN), the programs' hardening. Then
# installs the three with dpkg into a root of their own, runs the programs and reads their man
# pages there, builds a consumer against libadpcm-dev alone (CMake and pkg-config), and removes
# them again.
# usage: deb_package_test.sh BUILD_DIR VERSION CONSUMER_SOURCE_DIR CXX_COMPILER
# Extra compiler and linker flags for the consumer (a sanitized build's) come in ADP_CONSUMER_FLAGS.
# With ADP_PACKAGE_TOOLS_REQUIRED=1 (CI) a missing lintian or hardening-check fails the test
# instead of leaving its part out.
set -euo pipefail
build=$1 version=$2 consumer=$3 cxx=$4
read -r -a flags <<<"${ADP_CONSUMER_FLAGS:-}"
for tool in dpkg-deb dpkg-shlibdeps dpkg-architecture file; do
  command -v $tool >/dev/null || { echo "$tool is not installed (dpkg-dev, file)"; exit 77; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/adp-deb-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# A tool that only part of the test needs: that part is left out, unless CI requires it.
have() {
  command -v "$1" >/dev/null && return 0
  [[ ${ADP_PACKAGE_TOOLS_REQUIRED:-0} == 1 ]] && fail "$1 is not installed ($2)"
  echo "$1 is not installed ($2): $3 left out"
  return 1
}
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
lib=usr/lib/$multiarch

# The maintainer is the builder's to name: cpack refuses none and a made-up address, and
# names the one that the build or cpack -D gives.
for bogus in '' 'adpenc developers <adpenc@localhost>'; do
  if cpack -G DEB -B "$work/refused" --config "$build/CPackConfig.cmake" \
    -D "CPACK_PACKAGE_CONTACT=$bogus" >"$work/refused.log" 2>&1; then
    fail "cpack made packages for the maintainer \"$bogus\""
  fi
  grep -q ADP_MAINTAINER "$work/refused.log" || { cat "$work/refused.log"; fail "cpack's refusal"; }
done
# DEBFULLNAME and DEBEMAIL are read when cmake configures while ADP_MAINTAINER is empty (a
# folder first configured without them takes them later), then kept; -D names another.
conf=$work/configured
configure() { cmake "$@" -DADP_BUILD_TESTS=OFF -DADP_BUILD_BENCHMARKS=OFF >/dev/null; }
maintained() { sed -n 's/^ADP_MAINTAINER:[A-Z]*=//p' "$conf/CMakeCache.txt"; }
env -u DEBFULLNAME -u DEBEMAIL cmake -S "$(cache CMAKE_HOME_DIRECTORY)" -B "$conf" \
  -DADP_BUILD_TESTS=OFF -DADP_BUILD_BENCHMARKS=OFF >/dev/null
[[ -z $(maintained) ]] || fail "a maintainer from nowhere: $(maintained)"
DEBFULLNAME='A Builder' DEBEMAIL=a@example.org configure "$conf"
[[ $(maintained) == 'A Builder <a@example.org>' ]] || fail "DEBFULLNAME and DEBEMAIL unread"
DEBFULLNAME='B Other' DEBEMAIL=b@example.org configure "$conf"
[[ $(maintained) == 'A Builder <a@example.org>' ]] || fail "the maintainer not kept"
configure "$conf" -DADP_MAINTAINER='C Named <c@example.org>'
[[ $(maintained) == 'C Named <c@example.org>' ]] || fail "-DADP_MAINTAINER not taken"

maintainer=$(cache ADP_MAINTAINER)
cpack_args=()
if [[ -z $maintainer ]]; then
  maintainer='adpenc tests <tests@example.org>'
  cpack_args=(-D "CPACK_PACKAGE_CONTACT=$maintainer")
fi
revision=$(cache ADP_DEBIAN_REVISION)
debversion=$version${revision:+-$revision}
changelog=changelog${revision:+.Debian}.gz

cpack -G DEB -B "$work/out" --config "$build/CPackConfig.cmake" "${cpack_args[@]}" \
  >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
arch=$(dpkg --print-architecture)
packages=(adpenc adptool libadpcm-dev)
python=$(cache ADP_BUILD_PYTHON)
[[ $python == ON ]] && packages+=(python3-adpcm)
debs=()
for package in "${packages[@]}"; do
  debs+=("$work/out/${package}_${debversion}_$arch.deb")
done
made=$(cd "$work/out" && ls -- *.deb)
[[ $made == "$(printf '%s\n' "${debs[@]##*/}" | sort)" ]] || fail "cpack made $made"

# What each package holds: the files it must have, and a pattern that all of its files match,
# so that nothing lands in the wrong one.
py=usr/lib/python3/dist-packages/adpcm
doc='usr/share/doc/PKG/(copyright|'"${changelog//./\\.}"')'
declare -A must=(
  [adpenc]="usr/bin/adpenc usr/share/man/man1/adpenc.1.gz"
  [adptool]="usr/bin/adptool usr/share/man/man1/adptool.1.gz
             usr/share/bash-completion/completions/adptool"
  [libadpcm-dev]="usr/include/adp/adpcm.h usr/include/adp/decode.h usr/include/adp/measure.h
                  usr/include/adp/search.h usr/include/adp/version.h usr/include/adp/file.h
                  usr/include/adp/export.h
                  $lib/libadpcm.a $lib/libadpsearch.a $lib/cmake/adpcm/adpcmConfig.cmake
                  $lib/cmake/adpcm/adpcmConfigVersion.cmake $lib/cmake/adpcm/adpcmTargets.cmake
                  $lib/cmake/adpcm/AdpSounds.cmake
                  $lib/pkgconfig/adpcm.pc $lib/pkgconfig/adpsearch.pc"
  [python3-adpcm]="$py/__init__.py $py/batch.py $py/_adpcm.pyi $py/py.typed"
)
declare -A only=(
  [adpenc]='usr/bin/adpenc|usr/share/man/man1/adpenc\.1\.gz'
  [adptool]='usr/bin/adptool|usr/share/man/man1/adptool\.1\.gz|usr/share/bash-completion/completions/adptool'
  [libadpcm-dev]="usr/include/adp/[^/]+\.h|$lib/lib(adpcm|adpsearch)\.a|$lib/cmake/adpcm/[^/]+\.cmake|$lib/pkgconfig/(adpcm|adpsearch)\.pc"
  [python3-adpcm]="$py/(__init__\.py|batch\.py|_adpcm\.pyi|py\.typed|_adpcm\.cpython-[0-9]+-$multiarch\.so)"
)
for i in "${!packages[@]}"; do
  package=${packages[i]} deb=${debs[i]}
  echo "${deb##*/}:"
  dpkg-deb -f "$deb" Package Version Architecture Maintainer Section Depends Suggests
  files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print substr($6, 3)}')
  for want in ${must[$package]} "usr/share/doc/$package/copyright" \
    "usr/share/doc/$package/$changelog"; do
    grep -qxF "$want" <<<"$files" || fail "$package lacks $want"
  done
  stray=$(grep -vxE "${only[$package]}|${doc//PKG/$package}" <<<"$files" || true)
  [[ -z $stray ]] || fail "$package holds $stray"

  [[ $(dpkg-deb -f "$deb" Package) == "$package" ]] || fail "$package: package name"
  [[ $(dpkg-deb -f "$deb" Version) == "$debversion" ]] || fail "$package: version"
  [[ $(dpkg-deb -f "$deb" Architecture) == "$arch" ]] || fail "$package: architecture"
  [[ $(dpkg-deb -f "$deb" Maintainer) == "$maintainer" ]] || fail "$package: maintainer"
  # The long description as written, its sentences ended by their full stops (CMake's lists
  # once swallowed a separator between two).
  description=$(dpkg-deb -f "$deb" Description | tail -n +2 | tr -s ' \n' ' ')
  description=${description% }
  [[ $description == *. ]] || fail "$package's description ends without a full stop"
  [[ $package != libadpcm-dev || $description == *'decodes it. libadpsearch codes'* ]] ||
    fail "$package's description runs its sentences together: $description"

  mkdir -p "$work/unpacked/$package"
  dpkg-deb -x "$deb" "$work/unpacked/$package"
  docs=$work/unpacked/$package/usr/share/doc/$package
  log=$(gzip -dc "$docs/$changelog")
  [[ $(head -n 1 <<<"$log") == "adpenc ($debversion) unstable; urgency=medium" ]] ||
    fail "$package's changelog begins: $(head -n 1 <<<"$log")"
  grep -qE "^ -- $maintainer  [A-Z][a-z]{2}, [0-9]{1,2} [A-Z][a-z]{2} [0-9]{4} [0-9:]{8} [-+][0-9]{4}$" \
    <<<"$log" || fail "$package's changelog has no entry signed by $maintainer: $log"
  grep -qxF 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    "$docs/copyright" || fail "$package's copyright file is not machine-readable"
  grep -qx 'Copyright: [0-9]* adpenc developers' "$docs/copyright" || fail "copyright holders"
  grep -qx 'License: none' "$docs/copyright" || fail "the copyright file's licence"
done

# Every shared library that a packaged program (or the Python module) needs itself comes from a
# package named in its Depends (those libraries' own needs come with their packages' Depends).
# adpenc needs no more than the C and C++ runtimes (and, sanitized, the sanitizers').
runtimes='libc6|libstdc\+\+6|libgcc-s1'
[[ $(cache ADP_SANITIZE) == ON ]] && runtimes+='|libasan[0-9]+|libubsan[0-9]+'
objects=("$work/unpacked/adpenc/usr/bin/adpenc" "$work/unpacked/adptool/usr/bin/adptool")
module=''
if [[ $python == ON ]]; then
  module=$(echo "$work"/unpacked/python3-adpcm/$py/_adpcm.*.so)
  [[ -f $module ]] || fail "python3-adpcm holds no compiled module"
  objects+=("" "$module")
  # The module is for the Python it was built for, and loads numpy.
  names=$(dpkg-deb -f "${debs[3]}" Depends | sed -E 's/ *\([^)]*\)//g; s/ *[,|] */\n/g')
  for need in python3 python3-numpy; do
    grep -qxF $need <<<"$names" || fail "python3-adpcm does not depend on $need"
  done
fi
for i in "${!objects[@]}"; do
  [[ -n ${objects[i]} ]] || continue
  package=${packages[i]}
  program=${objects[i]}
  depends=$(dpkg-deb -f "${debs[i]}" Depends)
  # The package names alone, one a line: "libc6 (>= 2.34), a | b" gives libc6, a and b.
  names=$(sed -E 's/ *\([^)]*\)//g; s/ *[,|] */\n/g' <<<"$depends")
  if [[ $package == adpenc ]] && grep -vxE "$runtimes" <<<"$names"; then
    fail "adpenc depends on the packages above besides the C and C++ runtimes: $depends"
  fi
  needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  while read -r soname path; do
    grep -qxF "$soname" <<<"$needed" || continue
    owner=''
    for p in "$path" "$(readlink -f "$path")" "${path#/usr}"; do
      owner=$(dpkg -S "$p" 2>/dev/null | head -n 1 | cut -d: -f1) && [[ -n $owner ]] && break
    done
    [[ -n $owner ]] || fail "no package owns $path, which $package loads"
    grep -qxF "$owner" <<<"$names" ||
      fail "$package loads $path from $owner, which Depends ($depends) leaves out"
  done < <(ldd "$program" | awk '$2 == "=>" && $3 ~ /^\// {print $1, $3}')
  # Stripped, the compilers' notes too.
  readelf -S "$program" | grep -qF .comment && fail "$package's program keeps its .comment"
done
for archive in "$work/unpacked/libadpcm-dev/$lib"/*.a; do
  readelf -S "$archive" | grep -qF .comment && fail "${archive##*/} keeps .comment sections"
done

# lintian, as Debian's archive would run it. Any error or warning fails, but those that follow
# from the project having no licence yet, which is its owners' choice to make. Today lintian
# names none: "License: none" with its explanation is a well-formed DEP-5 paragraph.
allowed=()
if have lintian lintian "lintian's check"; then
  lintian -I --pedantic "${debs[@]}" >"$work/lintian.log" 2>&1 || true
  sed 's/^/lintian: /' "$work/lintian.log"
  bad=$(grep -E '^[EW]: ' "$work/lintian.log" || true)
  for tag in "${allowed[@]}"; do
    bad=$(grep -vE "^[EW]: [^ ]+ [^ ]+ $tag( |$)" <<<"$bad" || true)
  done
  [[ -z $bad ]] || fail "lintian: $bad"
  grep -qE '^[A-Z]: ' "$work/lintian.log" || echo "lintian: no tags"
fi
# Hardened as Debian builds. No program here has control-flow protection: Debian 12's glibc
# start files (crt1.o, crti.o) carry no IBT/SHSTK note, and dpkg-buildflags does not ask for it.
if [[ $(cache ADP_HARDEN) == ON ]] && have hardening-check devscripts "the hardening check"; then
  hardening-check --nocfprotection "$work"/unpacked/adp*/usr/bin/* ${module:+"$module"} ||
    fail "the programs are not hardened"
fi

# Installed with dpkg into a root of its own whose database is the host's (so that Depends are
# checked against what is installed here); without root's rights the packages are unpacked.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
if ((EUID == 0)); then
  cp /var/lib/dpkg/status "$root/var/lib/dpkg/status"
  touch "$root/var/lib/dpkg/available"
  # The host's packages have no file lists in this root: dpkg warns of each, into the log.
  dpkg --root="$root" -i "${debs[@]}" >"$work/dpkg.log" 2>&1 ||
    { grep -v 'files list file' "$work/dpkg.log"; fail "dpkg -i"; }
else
  echo "not root: the packages are unpacked, not installed"
  for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$root"; done
fi

# The programs and their man pages there.
set +e
usage=$("$root/usr/bin/adpenc" 2>&1)
status=$?
set -e
((status == 255)) || fail "adpenc without arguments exits with $status"
grep -q 'adpenc <source file name> <tag name>' <<<"$usage" || fail "adpenc's usage: $usage"
[[ $("$root/usr/bin/adptool" --version) == "adptool $version" ]] || fail "adptool --version"
# The module from the root, by Debian's Python: its version, and adpenc's bytes of a file.
if [[ $python == ON ]]; then
  head -c 3000 /dev/urandom >"$work/any.bin"
  (cd "$work" && "$root/usr/bin/adpenc" any.bin any)
  # -B: the import writes no bytecode into the root, which the packages' removal would leave.
  PYTHONPATH=$root/usr/lib/python3/dist-packages /usr/bin/python3 -B - "$root" "$version" \
    "$work/any.bin" "$work/any.dat" <<'EOF' || fail "the module installed from python3-adpcm"
import sys
import adpcm
root, version, source, coded = sys.argv[1:]
assert adpcm.__file__.startswith(root + "/"), adpcm.__file__
assert adpcm.__version__ == version, adpcm.__version__
assert adpcm.HAS_READER and adpcm.convert(open(source, "rb").read()) == open(coded, "rb").read()
EOF
fi
if have man man-db "reading the man pages"; then
  for page in adpenc adptool; do
    text=$(MANWIDTH=80 man -l "$root/usr/share/man/man1/$page.1.gz" 2>&1) ||
      fail "man -l $page.1.gz: $text"
    if ! grep -q "^NAME" <<<"$text" || ! grep -qE "^ +$page +- " <<<"$text"; then
      fail "$page's man page reads: $(head -n 8 <<<"$text")"
    fi
  done
fi

# A consumer built against libadpcm-dev alone: through its CMake package, and through its
# pkg-config files. Under /usr these give no -I or -L at all (both folders are the system's).
prefix=$root/usr
cmake -S "$consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" -DADP_VERSION="$version" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="${flags[*]}" -DCMAKE_BUILD_TYPE=Release \
  >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; fail "find_package(adpcm $version) in the packages' root"; }
grep -qxF "adpcm_DIR:PATH=$prefix/lib/$multiarch/cmake/adpcm" "$work/cmake/CMakeCache.txt" ||
  fail "CMake found adpcm elsewhere: $(grep '^adpcm_DIR' "$work/cmake/CMakeCache.txt")"
cmake --build "$work/cmake" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "build"; }
"$work/cmake/consumer" "$version" || fail "the consumer built through CMake"
if have pkg-config pkgconf "the pkg-config build"; then
  export PKG_CONFIG_LIBDIR=$prefix/lib/$multiarch/pkgconfig PKG_CONFIG_PATH=
  # pkg-config escapes a space in a path with a backslash, as read (without -r) takes it.
  # shellcheck disable=SC2162
  read -a pc <<<"$(pkg-config --cflags --libs adpsearch)"
  [[ ${pc[*]} == '-ladpsearch -ladpcm -pthread' ]] ||
    fail "pkg-config --cflags --libs adpsearch under /usr gives: ${pc[*]}"
  # The root read as the prefix /usr stands for (pkgconf's PKG_CONFIG_SYSROOT_DIR mangles a root
  # with a space in it), escaped as pkg-config escapes paths itself.
  escaped=${prefix//\\/\\\\}
  # shellcheck disable=SC2162
  read -a pc <<<"$(pkg-config --define-variable=prefix="${escaped// /\\ }" --cflags --libs adpsearch)"
  [[ " ${pc[*]} " == *" -I$prefix/include "* ]] || fail "pkg-config in the root gives ${pc[*]}"
  "$cxx" -std=c++20 "${flags[@]}" "$consumer/consumer.cpp" "${pc[@]}" -o "$work/consumer-pc" ||
    fail "build through pkg-config"
  "$work/consumer-pc" "$version" || fail "the consumer built through pkg-config"
fi

# Removed, they leave nothing behind but dpkg's own records.
if ((EUID == 0)); then
  dpkg --root="$root" --purge "${packages[@]}" >>"$work/dpkg.log" 2>&1 ||
    { grep -v 'files list file' "$work/dpkg.log"; fail "dpkg --purge"; }
  left=$(cd "$root" && find . -mindepth 1 -not -path './var' -not -path './var/lib' \
    -not -path './var/lib/dpkg' -not -path './var/lib/dpkg/*')
  [[ -z $left ]] || fail "removed, the packages leave $left"
fi

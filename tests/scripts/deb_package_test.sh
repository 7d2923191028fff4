#!/usr/bin/env bash
# `cpack -G DEB` from the build folder: the package holds both programs, the man pages, the
# completion and the library, and its Depends name the package of every shared library that
# the packaged programs load, as dpkg itself finds them.
# usage: deb_package_test.sh BUILD_DIR VERSION
set -euo pipefail
build=$1 version=$2
for tool in dpkg-deb dpkg-shlibdeps file; do
  command -v $tool >/dev/null || { echo "$tool is not installed (dpkg-dev, file)"; exit 77; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/adp-deb-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack -G DEB -B "$work/out" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
debs=("$work"/out/*.deb)
[[ ${#debs[@]} == 1 && -f ${debs[0]} ]] || fail "cpack made ${#debs[@]} packages: ${debs[*]}"
deb=${debs[0]}
echo "$(basename "$deb"):"
dpkg-deb -f "$deb" Package Version Architecture Depends Suggests

files=$(dpkg-deb -c "$deb" | awk '{print $6}')
for want in '\./usr/bin/adpenc' '\./usr/bin/adptool' \
  '\./usr/share/man/man1/adpenc\.1(\.gz)?' '\./usr/share/man/man1/adptool\.1(\.gz)?' \
  '\./usr/share/bash-completion/completions/adptool' \
  '\./usr/include/adp/(adpcm|decode|measure|search|version)\.h' \
  '\./usr/lib/(.*/)?libadpcm\.(a|so)' '\./usr/lib/(.*/)?libadpsearch\.(a|so)' \
  '\./usr/lib/(.*/)?cmake/adpcm/adpcmConfig(Version)?\.cmake' \
  '\./usr/lib/(.*/)?pkgconfig/(adpcm|adpsearch)\.pc'; do
  count=$(grep -cxE "$want" <<<"$files" || true)
  case $want in
    *'(adpcm|decode'*) need=5 ;;
    *'(Version)?'* | *'(adpcm|adpsearch)'*) need=2 ;;
    *) need=1 ;;
  esac
  ((count == need)) || fail "$count files match $want in the package, not $need"
done

[[ $(dpkg-deb -f "$deb" Package) == adpenc ]] || fail "package name"
[[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "version"
[[ $(dpkg-deb -f "$deb" Architecture) == "$(dpkg --print-architecture)" ]] || fail "architecture"

# Every shared library that a packaged program needs itself comes from a package named in
# Depends (those libraries' own needs come with their packages' Depends).
depends=$(dpkg-deb -f "$deb" Depends)
# The package names alone, one a line: "libc6 (>= 2.34), a | b" gives libc6, a and b.
names=$(sed -E 's/ *\([^)]*\)//g; s/ *[,|] */\n/g' <<<"$depends")
dpkg-deb -x "$deb" "$work/root"
for program in "$work"/root/usr/bin/*; do
  needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  while read -r soname lib; do
    grep -qxF "$soname" <<<"$needed" || continue
    # The package's own (shared coder libraries).
    [[ $(readlink -f "$lib") == "$work/root/"* ]] && continue
    owner=''
    for path in "$lib" "$(readlink -f "$lib")" "${lib#/usr}"; do
      owner=$(dpkg -S "$path" 2>/dev/null | head -n 1 | cut -d: -f1) && [[ -n $owner ]] && break
    done
    [[ -n $owner ]] || fail "no package owns $lib, which $(basename "$program") loads"
    grep -qxF "$owner" <<<"$names" ||
      fail "$(basename "$program") loads $lib from $owner, which Depends ($depends) leaves out"
  done < <(ldd "$program" | awk '$2 == "=>" && $3 ~ /^\// {print $1, $3}')
done

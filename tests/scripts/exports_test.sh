#!/usr/bin/env bash
# A shared build (BUILD_SHARED_LIBS=ON): the coder libraries export exactly the names listed in
# exports.txt beside this script (every function of the headers marked ADP_API, demangled, and
# nothing of the engine, the search's internals or the standard library's templates), and adpenc
# needs none of them: nothing but the C and C++ runtimes. A static build has nothing to check.
# usage: exports_test.sh ADPCM_LIBRARY ADPSEARCH_LIBRARY ADPENC EXPECTED_LIST
set -euo pipefail
adpcm=$1 adpsearch=$2 adpenc=$3 expected=$4
fail() { echo "FAIL: $*" >&2; exit 1; }
if [[ $adpcm != *.so* ]]; then
  echo "a static build: no exported set to check"
  exit 77
fi
command -v nm >/dev/null && command -v readelf >/dev/null || { echo "binutils missing"; exit 77; }
got=$(for library in "$adpcm" "$adpsearch"; do
  nm -D --defined-only "$library" | awk '$2 ~ /^[TtWwVvBbDdRr]$/ {print $3}' | c++filt |
    sed "s|^|${library##*/}: |; s|\.so\.[0-9.]*:|.so:|"
done | LC_ALL=C sort -u)
if ! diff <(LC_ALL=C sort -u "$expected") <(cat <<<"$got"); then
  fail "the exported names differ from $expected (< listed, > exported)"
fi
echo "$(wc -l <<<"$got") names exported, as listed"

needed=$(readelf -d "$adpenc" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort)
stray=$(grep -vxE 'lib(stdc\+\+|gcc_s|c|m)\.so\.[0-9]+|ld-linux-[-a-z0-9_]+\.so\.[0-9]+' <<<"$needed" || true)
[[ -z $stray ]] || fail "adpenc needs $stray"
echo "adpenc needs only: $(tr '\n' ' ' <<<"$needed")"

#!/usr/bin/env bash
# pip's install of the module as a user makes it: from a copy of the sources (the files git
# tracks, and new ones it does not ignore), offline, with Debian's setuptools as the build
# backend, into a virtual environment over Debian's Python. Then the module's tests run
# against what pip installed, from outside the sources.
# usage: pip_install_test.sh SOURCE_DIR BIN_DIR
# Without python3-venv or python3-pip the test is skipped, unless ADP_REQUIRE_PIP=1 (CI).
set -euo pipefail
src=$1 bin=$2
python=/usr/bin/python3
for module in venv ensurepip pip setuptools wheel; do
  if ! "$python" -c "import $module" 2>/dev/null; then
    [[ ${ADP_REQUIRE_PIP:-0} == 1 ]] && { echo "FAIL: $python has no $module"; exit 1; }
    echo "$python has no $module (python3-venv, python3-pip, python3-setuptools, python3-wheel)"
    exit 77
  fi
done
work=$(mktemp -d "${TMPDIR:-/tmp}/adp-pip-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/clone"
if git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
  git -C "$src" ls-files -z --cached --others --exclude-standard |
    (cd "$src" && tar --null -T - -c) | tar -C "$work/clone" -x
else
  tar -C "$src" --exclude=./build -c . | tar -C "$work/clone" -x
fi

"$python" -m venv --system-site-packages "$work/venv"
(cd "$work/clone" && "$work/venv/bin/pip" install --no-build-isolation --no-index \
  --disable-pip-version-check . >"$work/pip.log" 2>&1) || { cat "$work/pip.log"; exit 1; }

# What pip installed, not the copy's python/adpcm, which has no compiled part.
cd "$work"
where=$("$work/venv/bin/python" -c 'import adpcm; print(adpcm.__file__)')
[[ $where == "$work/venv/lib/"*/site-packages/adpcm/__init__.py ]] || {
  echo "FAIL: adpcm imported from $where"; exit 1; }
version=$("$work/venv/bin/python" -c 'import adpcm; print(adpcm.__version__)')
shown=$("$work/venv/bin/pip" show adpcm | sed -n 's/^Version: //p')
[[ $version == "$shown" && $version == "$("$bin/adptool" --version | cut -d' ' -f2)" ]] || {
  echo "FAIL: the module's version $version, pip's $shown"; exit 1; }
ADP_BIN=$bin PYTHONDONTWRITEBYTECODE=1 "$work/venv/bin/python" -m pytest -q -p no:cacheprovider \
  "$work/clone/python/tests/test_module.py"

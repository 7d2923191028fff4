#!/usr/bin/env bash
# Two Python threads coding at once against one (gil.py), whole processes timed by hyperfine;
# the ratio of the two means is printed last (1.0: the threads never wait for each other).
# usage: gil.sh BUILD_DIR   (a build with the Python module, such as build/release)
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
json=$(mktemp)
trap 'rm -f "$json"' EXIT
PYTHONPATH=$build/python hyperfine -N -w 1 -r 5 --export-json "$json" \
  "/usr/bin/python3 $here/gil.py 1" "/usr/bin/python3 $here/gil.py 2"
/usr/bin/python3 -c 'import json, sys
r = json.load(open(sys.argv[1]))["results"]
print("two threads / one thread: %.2f" % (r[1]["mean"] / r[0]["mean"]))' "$json"

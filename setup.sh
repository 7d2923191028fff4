#!/usr/bin/env bash
# Set-up on Debian: installs what building adpenc and adptool and the README's worked example
# need, then builds both programs and the demo sample in build/demo
# (`cmake --workflow --preset demo`). Installs only what is missing, with apt-get, as root or
# through sudo.
# usage: bash setup.sh [--no-demo] [PACKAGE...]
#   --no-demo   install and stop, without building (.ci/run, which adds what the tests need)
#   PACKAGE     more Debian packages to install when missing
set -euo pipefail
cd "$(dirname "$0")"

# What the build needs (cmake, make, g++, and any library that a program links: add its -dev
# package here, so that the demo builds on a fresh machine), and what the worked example runs.
packages=(
  cmake make g++
  pkg-config libsndfile1-dev libsoxr-dev
  sox ffmpeg
)

demo=1
for arg; do
  case $arg in
    --no-demo) demo=0 ;;
    -*) echo "usage: bash setup.sh [--no-demo] [PACKAGE...]" >&2; exit 2 ;;
    *) packages+=("$arg") ;;
  esac
done

need=()
for pkg in "${packages[@]}"; do
  [[ $(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null) == installed ]] || need+=("$pkg")
done
if ((${#need[@]})); then
  as_root=()
  if ((EUID != 0)); then
    if ! command -v sudo >/dev/null; then
      echo "setup.sh: installing ${need[*]} needs root: run it as root, or install sudo" >&2
      exit 1
    fi
    as_root=(sudo)
  fi
  echo "setup.sh: installing ${need[*]}"
  "${as_root[@]}" apt-get update -qq
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"
fi

if ((demo)); then
  # Presets fix no job count: build on every processor here unless told otherwise.
  CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)} \
    cmake --workflow --preset demo
fi

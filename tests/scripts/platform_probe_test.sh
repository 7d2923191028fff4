#!/usr/bin/env bash
# The platform layer as a whole program sees it: arguments with spaces and letters of any
# script arrive as UTF-8, one each and in order, and standard input and output carry bytes
# unchanged through pipes. With a runner (wine64 for the Windows build) the program runs
# through it.
# usage: platform_probe_test.sh PROBE [RUNNER...]
set -euo pipefail
probe=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

names=("plain" "with space" "café ü" "音" "a\"quote" "")
"$@" "$probe" args "${names[@]}" > "$work/args"
printf '%s\n' "${names[@]}" > "$work/want"
cmp "$work/want" "$work/args" || { echo "arguments changed on the way:"; od -c "$work/args"; exit 1; }

# Line ends, a lone CR, Ctrl+Z and a zero byte, which a text mode would change, and enough
# bytes to need several reads.
{ printf 'a\r\nb\nc\rd\032\000e\n'; head -c 100000 /dev/urandom; } > "$work/bytes"
"$@" "$probe" cat < "$work/bytes" | cat > "$work/back"
cmp "$work/bytes" "$work/back"
echo "platform probe: arguments and pipes unchanged"

#!/usr/bin/env bash
# The man pages format without a warning, render through man with the usual sections, and
# adptool(1) names every command that `adptool --help` lists and every option of each that
# `adptool help COMMAND` lists.
# usage: man_pages_test.sh BUILT_MAN_DIR ADPTOOL
set -euo pipefail
mandir=$1 adptool=$2
command -v groff >/dev/null || { echo "groff is not installed"; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/adp-man-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

for page in "$mandir/adpenc.1" "$mandir/adptool.1"; do
  warnings=$(groff -man -ww -z "$page" 2>&1) || fail "groff failed on $page"
  [[ -z $warnings ]] || fail "groff -man -ww on $page: $warnings"
  if command -v man >/dev/null; then
    text=$(MANWIDTH=80 man -l "$page" 2>"$work/man.err") || fail "man -l $page"
    [[ ! -s $work/man.err ]] || fail "man -l $page: $(cat "$work/man.err")"
  else
    text=$(groff -man -Tascii -P-cbou "$page")
  fi
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS 'EXIT STATUS' FILES EXAMPLES 'SEE ALSO'; do
    grep -qx "$section" <<<"$text" || fail "$(basename "$page") has no $section section"
  done
done

source=$(cat "$mandir/adptool.1")
"$adptool" --help >"$work/help.txt"
commands=$(sed -n '/^commands:$/,/^$/s/^  \([a-z][a-z-]*\) .*/\1/p' "$work/help.txt")
[[ $(wc -w <<<"$commands") -ge 4 ]] || fail "adptool --help lists no commands: $commands"
# EXIT STATUS says what each command's status means.
statuses=$(sed -n '/^\.SH EXIT STATUS/,/^\.SH /p' "$mandir/adptool.1")
for command in $commands; do
  grep -q "^\.BR* $command\b" <<<"$statuses" ||
    fail "adptool.1's EXIT STATUS does not say what $command's status means"
done
for command in $commands; do
  grep -qx "\.SS $command" <<<"$source" || fail "adptool.1 has no part on the command $command"
  "$adptool" help "$command" >"$work/command.txt" || fail "adptool help $command"
  options=$(grep -oE -- '^ +(-[a-z], )?--[a-z-]+' "$work/command.txt" | grep -oE -- '-[-a-z]+')
  [[ -n $options ]] || fail "adptool help $command lists no options"
  for option in $options; do
    grep -qF -- "${option//-/\\-}" <<<"$source" || fail "adptool.1 leaves out $command's $option"
  done
done

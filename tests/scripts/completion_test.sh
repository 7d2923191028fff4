#!/usr/bin/env bash
# adptool's bash completion offers its commands, each command's options and the right kind of
# file for each place, both on its own and under bash-completion (when that is installed),
# reading them from the adptool that it finds on the PATH, as a user's shell does.
# usage: completion_test.sh COMPLETION_FILE ADPTOOL
set -uo pipefail
completion=$(realpath "$1") adptool=$(realpath "$2")
work=$(mktemp -d "${TMPDIR:-/tmp}/adp-completion-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/files"
ln -s "$adptool" "$work/bin/adptool"
export PATH=$work/bin:$PATH
cd "$work/files" || exit 1
touch song.wav LOUD.WAV 'with space.wav' coded.dat notes.txt picture.svg
mkdir sub
failures=0

# The replies to a command line whose last word is being completed, sorted, joined by "|".
replies() {
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _adptool
  printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd'|'
}

expect() {
  local want=$1 got
  shift
  got=$(replies "$@")
  if [[ $got != "$want" ]]; then
    echo "FAIL ($mode): adptool completion of [$*] gave '$got', not '$want'"
    ((failures++))
  fi
}

# Each row: what is offered | the words, the last being the one completed.
cases() {
  # Commands by their start; nothing for a value that is a number, files for one that is a file.
  expect 'check|compare' adptool c
  expect '' adptool encode --search ''
  expect '' adptool decode --rate ''
  expect 'picture.svg|sub' adptool compare --plot ''
  expect '' adptool bogus ''
  # WAVE files (and folders) where a command writes one, coded files where it reads one, any
  # file for a source (any sound, or any bytes with --raw), folders for encode's tag.
  expect 'LOUD.WAV|coded.dat|notes.txt|picture.svg|song.wav|sub|with space.wav' adptool check ''
  expect 'song.wav|sub' adptool check s
  expect '' adptool check song.wav ''
  expect '' adptool check --channel ''
  expect 'coded.dat|sub' adptool decode ''
  expect 'LOUD.WAV|song.wav|sub|with space.wav' adptool decode coded.dat ''
  expect 'LOUD.WAV|song.wav|sub|with space.wav' adptool decode --rate 8000 coded.dat ''
  expect 'LOUD.WAV|song.wav|sub|with space.wav' adptool decode --rate = 8000 coded.dat ''
  expect 'LOUD.WAV|coded.dat|notes.txt|picture.svg|song.wav|sub|with space.wav' adptool compare --json ''
  expect 'coded.dat|sub' adptool compare song.wav --json ''
  expect 'coded.dat|sub' adptool compare --rate 8000 --raw song.wav ''
  expect 'LOUD.WAV|coded.dat|notes.txt|picture.svg|song.wav|sub|with space.wav' adptool encode ''
  expect 'sub' adptool encode song.wav ''
  expect 'sub' adptool encode -j 4 -q song.wav ''
  expect 'sub' adptool encode -- -odd.wav ''
  expect '' adptool encode song.wav tag ''

  # Every command and option that the program lists (after "-" too).
  local help commands='' line command options
  help=$("$adptool" --help)
  while read -r _ command _; do commands+="$command|"; done < <(grep -E '^  adptool [a-z]' <<<"$help")
  expect "$(tr '|' '\n' <<<"--help|--version|$commands" | grep . | LC_ALL=C sort | paste -sd'|')" \
    adptool ''
  while read -r line; do
    command=$(awk '{print $2}' <<<"$line")
    options=$( (echo --help; grep -oE -- '\[--?[a-z][a-z-]*' <<<"$line" | tr -d '[') |
      LC_ALL=C sort | paste -sd'|')
    expect "$(tr '|' '\n' <<<"$options" | grep -- '^--' | paste -sd'|')" adptool "$command" --
    expect "$options" adptool "$command" -
  done < <(grep -E '^  adptool [a-z]' <<<"$help")
}

# Runs the cases in a fresh shell with the completion loaded after what is given; the status is
# the number of failures.
run() {
  (
    mode=$1
    failures=0
    shift
    for file in "$@" "$completion"; do
      # shellcheck disable=SC1090
      source "$file" || exit 1
    done
    cases
    exit $failures
  )
}

run 'plain bash' || failures=$?
runs=1
if [[ -r /usr/share/bash-completion/bash_completion ]]; then
  run 'with bash-completion' /usr/share/bash-completion/bash_completion || failures=$((failures + $?))
  runs=2
fi
echo "$runs run(s) of the completion cases, $failures failure(s)"
((failures == 0))

#!/usr/bin/env bash
# adptool's bash completion offers its commands, each command's options with their values and
# the right kind of file for each place, both on its own and under bash-completion (when that
# is installed), reading them from the adptool that it finds on the PATH, as a user's shell
# does. The help, the completion and the man page name the same options.
# usage: completion_test.sh COMPLETION_FILE ADPTOOL ADPTOOL_MAN_PAGE
set -uo pipefail
completion=$(realpath "$1") adptool=$(realpath "$2") manpage=$(realpath "$3")
work=$(mktemp -d "${TMPDIR:-/tmp}/adp-completion-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/files"
ln -s "$adptool" "$work/bin/adptool"
export PATH=$work/bin:$PATH
cd "$work/files" || exit 1
touch LOUD.WAV 'with space.wav' notes.txt picture.svg
mkdir sub
# A recording (its samples silence), and two files that decode wrote, one named in capitals.
printf 'RIFF\054\0\0\0WAVEfmt \020\0\0\0\001\0\001\0\042\126\0\0\104\254\0\0\002\0\020\0data\010\0\0\0\0\0\0\0\0\0\0\0' >song.wav
printf 'coded bytes' >coded.dat
if ! "$adptool" decode coded.dat decoded.wav || ! "$adptool" decode coded.dat Decoded.FLAC ||
  ! "$adptool" compare song.wav coded.dat >/dev/null 2>&1; then
  echo "FAIL: the files to complete could not be made"
  exit 1
fi
failures=0

# The replies to a command line whose last word is being completed, sorted, joined by "|".
replies() {
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _adptool
  local reply
  for reply in "${COMPREPLY[@]}"; do
    [[ $reply == *$'\n'* ]] && echo "FAIL ($mode): [$*] gave a reply of more than one line"
  done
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

# Each row: what is offered | the words, the last being the one completed. A lone "=" stands
# for bash's split of "--rate=8000" into "--rate" "=" "8000".
cases() {
  local all='Decoded.FLAC|LOUD.WAV|coded.dat|decoded.wav|notes.txt|picture.svg|song.wav|sub|with space.wav'
  local rates='11025|16000|22050|32000|44100|48000|8000'
  # decode's output: "-", folders, and the files an earlier decode wrote, not the recordings.
  local decoded='-|Decoded.FLAC|decoded.wav|sub'
  # Commands, and help's command.
  expect '--help|--version|check|compare|decode|encode|header|help|report' adptool ''
  expect 'check|compare' adptool c
  expect 'header|help' adptool he
  expect 'check|compare|decode|encode|header|report' adptool help ''
  expect 'encode' adptool help enc
  expect '' adptool help encode ''
  expect '' adptool bogus ''
  expect '--report' adptool encode --rep
  expect '--output-dir' adptool report --out
  expect '--c-header' adptool encode --c-
  expect '--index' adptool encode --ind
  # Options' values: words, numbers, files of a kind, folders; after the option, after "=",
  # after a bundle of short options ending in the one that takes it.
  expect '0|12|256|64|exact' adptool encode --search ''
  expect '0|12|256|64|exact' adptool encode --search = ''
  expect 'exact' adptool encode --search = e
  expect '1|2|mix' adptool encode --channel ''
  expect 'mix' adptool check --channel m
  expect "$rates|source" adptool encode --rate ''
  expect "$rates|source" adptool compare -v --rate ''
  expect 'source' adptool check --rate s
  expect "$rates" adptool decode --rate ''
  expect '22050' adptool decode --rate 2
  expect '22050' adptool decode --rate = 2
  expect '-3|-6|3|6' adptool encode --gain ''
  expect '-|picture.svg|sub' adptool compare --plot ''
  expect '-|picture.svg|sub' adptool compare --plot = ''
  expect 'sub' adptool encode -o ''
  expect 'sub' adptool encode -qo ''
  expect 'sub' adptool encode --output-dir = ''
  # Options by their start, short and long.
  expect '--rate|--raw' adptool encode --ra
  expect '--jobs' adptool encode --j
  # Operands: any file or "-" for a source (any sound, or any bytes with --raw), coded files
  # where a command reads one, WAVE files where it writes one, a folder for encode's tag,
  # every operand a source after -o DIR and for check, nothing past the last.
  expect "-|$all" adptool check ''
  expect 'song.wav|sub' adptool check s
  expect "$all" adptool check song.wav ''
  expect "-|$all" adptool encode ''
  expect "-|$all" adptool encode -j8 ''
  expect "-|$all" adptool encode -qj 8 ''
  expect "-|$all" adptool encode --jobs = 8 ''
  expect 'sub' adptool encode song.wav ''
  expect 'sub' adptool encode - ''
  expect 'sub' adptool encode -j 4 -q song.wav ''
  expect 'sub' adptool encode -- -odd.wav ''
  expect 'sub' adptool encode --search exact -v song.wav ''
  expect '' adptool encode song.wav tag ''
  expect "$all" adptool encode -o d ''
  expect "$all" adptool encode -od ''
  expect "$all" adptool encode -qo d song.wav ''
  expect "$all" adptool encode --output-dir = d song.wav ''
  expect "$all" adptool encode song.wav -o d ''
  expect 'coded.dat|sub' adptool decode ''
  expect 'decoded.wav' adptool decode coded.dat de
  expect '' adptool decode coded.dat so
  expect "$decoded" adptool decode coded.dat ''
  expect "$decoded" adptool decode --rate 8000 coded.dat ''
  expect "$decoded" adptool decode --rate = 8000 coded.dat ''
  expect "$decoded" adptool decode -v coded.dat ''
  expect "-|$all" adptool compare --json ''
  expect 'coded.dat|sub' adptool compare song.wav --json ''
  expect 'coded.dat|sub' adptool compare --rate 8000 --raw song.wav ''
  expect 'coded.dat|sub' adptool compare --plot p.svg - ''
  # The header's files: .h to write, index files (.json) to read.
  expect 'sub' adptool header -o ''
  expect 'sub' adptool encode --c-header ''
  expect 'sub' adptool header -o a.h ''
  # After "--", no options.
  expect '-' adptool check -- -

  # Thread counts: 1, powers of two, and the processors at hand.
  local counts
  for words in '-j' '--jobs' '-qj' '-vqj' '--search 12 -j'; do
    counts=$(replies adptool encode $words '')
    if ! [[ $counts =~ ^1(\|[0-9]+)*$ ]]; then
      echo "FAIL ($mode): adptool encode $words gave '$counts', not thread counts"
      ((failures++))
    fi
  done

  # Every command and every option of each that its help lists, and no other: after "-" all
  # of them, after "--" the long ones; and each in the man page.
  local command options longs help
  for command in $("$adptool" --completion-table | awk -F'\t' '$1 == "command" { print $2 }'); do
    help=$("$adptool" help "$command")
    options=$(grep -oE '^ +(-[a-z], )?--[a-z-]+' <<<"$help" | tr -d ',' | tr ' ' '\n' | grep . |
      LC_ALL=C sort | paste -sd'|')
    longs=$(tr '|' '\n' <<<"$options" | grep -- '^--' | paste -sd'|')
    if [[ -z $longs || $longs != *--help* ]]; then
      echo "FAIL: adptool help $command lists no options"
      ((failures++))
    fi
    expect "$options" adptool "$command" -
    expect "$longs" adptool "$command" --
    local option
    [[ $mode == 'plain bash' ]] || continue
    for option in ${options//|/ }; do
      if ! grep -qF -- "${option//-/\\-}" "$manpage"; then
        echo "FAIL: adptool(1) leaves out $command's $option"
        ((failures++))
      fi
    done
  done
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

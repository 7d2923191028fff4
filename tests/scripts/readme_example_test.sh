#!/usr/bin/env bash
# The README's worked example, run as written in a copy of the demo's build folder (both
# programs where the build puts them, and the sample made as the demo target makes it): every
# command succeeds, and the output that the README shows is what the commands print. Then each
# "$ command" transcript of that section, run the same way.
# usage: readme_example_test.sh README DEMO_DIR BUILD_DIR ADPENC ADPTOOL GENSOURCE SAMPLE_BYTES
# (DEMO_DIR: the demo preset's build folder, relative to the project)
set -uo pipefail
# The player's rate of whoever runs the tests is not the programs' default.
unset ADPTOOL_RATE
readme=$1 demo=$2 build=$3 adpenc=$4 adptool=$5 gensource=$6 bytes=$7
for tool in sox ffmpeg; do
  command -v $tool >/dev/null || { echo "$tool is not installed: the example needs it"; exit 77; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/adp-readme-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The fenced blocks of the section from "A worked example" to the next heading, in order:
# NN.sh for commands, NN.txt for what is shown of their output.
mkdir "$work/blocks"
awk -v dir="$work/blocks" '
  /^A worked example/ { on = 1 }
  on && !f && /^#/ { exit }
  on && /^```/ {
    if (f) { close(f); f = "" } else { f = sprintf("%s/%02d%s", dir, ++n, $0 == "```sh" ? ".sh" : ".txt") }
    next
  }
  f { print > f }
' "$readme"
blocks=("$work"/blocks/*)
[[ ${blocks[0]} == *.sh ]] || fail "no worked example (a \`\`\`sh block after 'A worked example') in $readme"

# Whether the lines of $2 are those of $1, where a line "..." in $1 stands for any lines.
matches() {
  awk 'NR == FNR { p[++np] = $0; next } { o[++no] = $0 }
    END {
      m[0, 0] = 1
      for (j = 1; j <= no; j++) m[0, j] = 0
      for (i = 1; i <= np; i++) {
        m[i, 0] = m[i - 1, 0] && p[i] == "..."
        for (j = 1; j <= no; j++)
          m[i, j] = p[i] == "..." ? m[i - 1, j] || m[i, j - 1] : m[i - 1, j - 1] && p[i] == o[j]
      }
      exit !m[np, no]
    }' "$1" "$2"
}

# The demo's build folder: the programs at their places in the build, the generated sample.
[[ $(sed -n '/./{s/  #.*//;s/ *$//;p;q}' "${blocks[0]}") == "cd $demo" ]] ||
  fail "the worked example does not start with cd $demo, the demo's build folder"
mkdir -p "$work/copy/$demo"
for program in "$adpenc" "$adptool"; do
  place=$work/copy/$demo/${program#"$build"/}
  mkdir -p "$(dirname "$place")"
  ln -s "$program" "$place"
done
(cd "$work/copy/$demo" && "$gensource" "$bytes" sample.wav && "$adpenc" sample.wav sample) ||
  fail "making the demo sample"

# No sound device here: play into sox's null output instead.
play() { sox "$@" -n; }
cd "$work/copy" || exit 1
n=0
for block in "${blocks[@]}"; do
  if [[ $block == *.sh ]]; then
    while IFS= read -r line; do
      command=${line%%  #*}
      command=${command%"${command##*[! ]}"}
      [[ -n $command ]] || continue
      if [[ $command == 'cd '* ]]; then
        cd "${command#cd }" || fail "$command"
        continue
      fi
      n=$((n + 1))
      (eval "$command") >"$work/out.$n" 2>"$work/err.$n" ||
        fail "'$command' exited with status $?: $(cat "$work/err.$n")"
      # A comment "# ... TEXT" shows the last line that the command prints.
      if [[ $line == *'  # ... '* ]]; then
        [[ $(tail -n 1 "$work/out.$n") == "${line#*  # ... }" ]] ||
          fail "'$command' printed, last, '$(tail -n 1 "$work/out.$n")', not '${line#*  # ... }'"
      fi
    done <"$block"
  elif [[ $(head -n 1 "$block") == '$ '* ]]; then
    command=$(head -n 1 "$block")
    command=${command#\$ }
    n=$((n + 1))
    (eval "$command") >"$work/out.$n" 2>"$work/err.$n"
    # As a terminal shows these commands: what they print, then their warnings.
    cat "$work/out.$n" "$work/err.$n" >"$work/both.$n"
    tail -n +2 "$block" >"$work/shown.$n"
    matches "$work/shown.$n" "$work/both.$n" ||
      fail "'$command' printed this, not what the README shows:
$(cat "$work/both.$n")"
  else
    # The output of the last command before it.
    ((n > 0)) || fail "$(basename "$block"): output shown before any command"
    matches "$block" "$work/out.$n" || fail "the worked example's last command printed this, not \
what the README shows:
$(cat "$work/out.$n")"
  fi
done
echo "ran the README's worked example: $n commands, ${#blocks[@]} blocks"

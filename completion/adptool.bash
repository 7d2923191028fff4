# bash completion for adptool: its commands, each command's options, and file names of the
# kind each place takes. All of it is read from `adptool --help`, so it follows the program:
# a usage line "  adptool decode [--rate HZ] IN.dat OUT.wav" gives the command decode, its
# option --rate with a value, then a .dat file and a .wav file. An operand without an extension
# is any file, except TAG: a new name, of which only the folder is offered. An option's value
# is a file where its name has an extension ("[--plot FILE.svg]"), else nothing is offered
# ("[--channel mix|N]", "[-j N]").
# Installed as share/bash-completion/completions/adptool; works without bash-completion too.

# Offers file names for the word `cur` of the caller: $1 is an extension (folders are offered
# too), -d for folders alone, or nothing for every file.
_adptool_files() {
  if declare -F _filedir >/dev/null; then
    _filedir "$1"
    return
  fi
  compopt -o filenames 2>/dev/null
  local IFS=$'\n' pattern='' c i
  case $1 in
    -d) COMPREPLY+=($(compgen -d -- "$cur")) ;;
    '') COMPREPLY+=($(compgen -f -- "$cur")) ;;
    *)
      for ((i = 0; i < ${#1}; i++)); do
        c=${1:i:1}
        pattern+="[${c,}${c^}]"
      done
      COMPREPLY+=($(compgen -d -- "$cur") $(compgen -f -X "!*.$pattern" -- "$cur"))
      ;;
  esac
}

_adptool() {
  COMPREPLY=()
  # The words as adptool sees them: bash splits "--rate=8000" at the "=", adptool does not.
  local words=() cword=0 i
  for ((i = 0; i < ${#COMP_WORDS[@]}; i++)); do
    if ((i > 1)) && [[ ${COMP_WORDS[i]} == = || ${COMP_WORDS[i - 1]} == = ]]; then
      words[-1]+=${COMP_WORDS[i]}
    else
      words+=("${COMP_WORDS[i]}")
    fi
    ((i == COMP_CWORD)) && cword=$((${#words[@]} - 1))
  done
  local cur=${words[cword]} prev=${words[cword - 1]}

  local help
  help=$("${words[0]}" --help 2>/dev/null) || return
  if ((cword == 1)); then
    local commands
    commands=$(sed -n 's/^  adptool \([a-z][a-z-]*\).*/\1/p' <<<"$help")
    COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
    return
  fi

  # The command's usage line: its options (those followed by a value name take a value), then
  # its operands.
  local command=${words[1]} usage options=' ' valued=' ' operands
  local -A value_of=()
  usage=$(grep -m 1 -E "^  adptool $command( |$)" <<<"$help") || return
  usage=${usage#*"adptool $command"}
  while [[ $usage =~ \[(--?[a-z][a-z-]*)( ([A-Za-z][A-Za-z.|]*))?\] ]]; do
    options+="${BASH_REMATCH[1]} "
    if [[ -n ${BASH_REMATCH[2]} ]]; then
      valued+="${BASH_REMATCH[1]} "
      value_of[${BASH_REMATCH[1]}]=${BASH_REMATCH[3]}
    fi
    usage=${usage/"${BASH_REMATCH[0]}"/}
  done
  read -ra operands <<<"$usage"

  # An option's value.
  if [[ $valued == *" $prev "* ]]; then
    [[ ${value_of[$prev]} == *.* ]] && _adptool_files "${value_of[$prev]##*.}"
    return
  fi

  # Which operand this word is: the operands before it, past the options and their values.
  local word operand=0 ended=''
  for ((i = 2; i < cword; i++)); do
    word=${words[i]}
    if [[ -n $ended || $word == - || $word != -* ]]; then
      ((operand++))
    elif [[ $word == -- ]]; then
      ended=1
    elif [[ $valued == *" $word "* ]]; then
      ((i++))
    fi
  done

  if [[ -z $ended && $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options --help" -- "$cur"))
    return
  fi

  local name=${operands[operand]:-}
  # "FILE..." takes any number of files.
  ((${#operands[@]})) && [[ -z $name && ${operands[-1]} == *... ]] && name=${operands[-1]}
  name=${name%...}
  if [[ $name == TAG ]]; then
    _adptool_files -d
  elif [[ $name == *.* ]]; then
    _adptool_files "${name##*.}"
  elif [[ -n $name ]]; then
    _adptool_files ''
  fi
  # bash replaces only its own last word, the part after any "=".
  local token=${COMP_WORDS[COMP_CWORD]}
  if [[ $cur != "$token" ]]; then
    local prefix=${cur%"$token"}
    COMPREPLY=("${COMPREPLY[@]#"$prefix"}")
  fi
} && complete -F _adptool adptool

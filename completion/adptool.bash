# bash completion for adptool: its commands, each command's options, and file names (WAVE
# files where a command reads or writes one, coded .dat files where it reads those).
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

  if ((cword == 1)); then
    COMPREPLY=($(compgen -W 'encode decode check compare --help --version' -- "$cur"))
    return
  fi

  local command=${words[1]} options valued='--search --rate'
  case $command in
    encode) options='--search' ;;
    decode) options='--rate' ;;
    check) options='' ;;
    compare) options='--json' ;;
    *) return ;;
  esac

  # An option's value is a number: nothing to offer.
  [[ " $valued " == *" $prev "* ]] && return

  # Which file this word is: the files before it, past the options and their values.
  local word operand=0 ended=''
  for ((i = 2; i < cword; i++)); do
    word=${words[i]}
    if [[ -n $ended || $word == - || $word != -* ]]; then
      ((operand++))
    elif [[ $word == -- ]]; then
      ended=1
    elif [[ " $valued " == *" $word "* ]]; then
      ((i++))
    fi
  done

  if [[ -z $ended && $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options --help" -- "$cur"))
    return
  fi

  case $command:$operand in
    encode:0) _adptool_files '' ;;             # SRC
    encode:1) _adptool_files -d ;;             # TAG: a new name; TAG.dat goes there
    decode:0 | compare:1) _adptool_files dat ;; # IN.dat
    decode:1 | check:0 | compare:0) _adptool_files wav ;;
  esac
  # bash replaces only its own last word, the part after any "=".
  local token=${COMP_WORDS[COMP_CWORD]}
  if [[ $cur != "$token" ]]; then
    local prefix=${cur%"$token"}
    COMPREPLY=("${COMPREPLY[@]#"$prefix"}")
  fi
} && complete -F _adptool adptool

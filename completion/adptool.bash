# bash completion for adptool: its commands, each command's options and their values, and the
# kind of file each operand takes. All of it is read from `adptool --completion-table`, which
# prints the option tables that the help is made from, so the completion follows the program;
# which files decode wrote, offered for its output, `adptool --completion-decoded FILE...` tells.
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

# Offers, of the files of decode's formats that begin with `cur`, those an earlier decode
# wrote (adptool tells them from their samples), and folders: a source beside them is not
# offered to be written over.
_adptool_decoded() {
  _adptool_files -d
  local IFS=$'\n' file files=()
  for file in $(compgen -f -- "$cur"); do
    case ${file,,} in
      *.wav | *.flac | *.aiff | *.aif | *.ogg | *.au | *.caf) files+=("$file") ;;
    esac
  done
  ((${#files[@]})) || return 0
  compopt -o filenames 2>/dev/null
  COMPREPLY+=($("${COMP_WORDS[0]}" --completion-decoded "${files[@]}" 2>/dev/null))
  return 0
}

# Offers what a field of the description names, for `cur`: words as they are, and @file (any
# file), @file.EXT (files ending in .EXT, and folders), @dir (folders), @tag (a name to be made:
# its folder), @decoded (files that decode wrote, and folders).
_adptool_offer() {
  local word words=() IFS=' '
  for word in $1; do
    case $word in
      .) ;;
      @file) _adptool_files '' ;;
      @file.*) _adptool_files "${word#@file.}" ;;
      @dir | @tag) _adptool_files -d ;;
      @decoded) _adptool_decoded ;;
      *) words+=("$word") ;;
    esac
  done
  IFS=$'\n'
  ((${#words[@]})) && COMPREPLY+=($(compgen -W "${words[*]}" -- "$cur"))
  return 0
}

# The long name of the option whose value the word after `$2` is, in REPLY ("" if none):
# "--rate", or a bundle of short options ending in one that takes a value ("-qj").
_adptool_wants() {
  REPLY=''
  local w=$2 i long
  if [[ $w == --?* ]]; then
    [[ $w != *=* && -n ${value["$1 $w"]+set} ]] && REPLY=$w
  elif [[ $w == -?* ]]; then
    for ((i = 1; i < ${#w}; i++)); do
      long=${long_of["$1 -${w:i:1}"]:-}
      [[ -z $long ]] && return
      if [[ -n ${value["$1 $long"]+set} ]]; then
        ((i == ${#w} - 1)) && REPLY=$long
        return
      fi
    done
  fi
}

# The long names of the options a word gives, one a line: "--jobs=8", "-qj8", "-o".
_adptool_named() {
  local w=$2 i long
  if [[ $w == --?* ]]; then
    echo "${w%%=*}"
  elif [[ $w == -?* ]]; then
    for ((i = 1; i < ${#w}; i++)); do
      long=${long_of["$1 -${w:i:1}"]:-}
      [[ -z $long ]] && return
      echo "$long"
      [[ -n ${value["$1 $long"]+set} ]] && return
    done
  fi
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
  local cur=${words[cword]}

  local table kind a b c d e f
  table=$("${words[0]}" --completion-table 2>/dev/null) || return
  local -a commands=()
  # Keyed by "COMMAND NAME": an option's long name by either name, the values of those that
  # take one, and what every operand becomes with it; keyed by "COMMAND N", the Nth operand.
  local -A long_of=() value=() rest=() operand=() names=()
  while IFS=$'\t' read -r kind a b c d e f; do
    case $kind in
      command) commands+=("$a") ;;
      option)
        long_of["$a $c"]=$c
        names[$a]+=" $c"
        if [[ $b != . ]]; then
          long_of["$a $b"]=$c
          names[$a]+=" $b"
        fi
        [[ $d != . ]] && value["$a $c"]=$e
        [[ $f != . ]] && rest["$a $c"]=$f
        ;;
      operand) operand["$a $b"]=$c ;;
    esac
  done <<<"$table"

  if ((cword == 1)); then
    COMPREPLY=($(compgen -W "${commands[*]} help --help --version" -- "$cur"))
    return
  fi
  local command=${words[1]}
  if [[ $command == help ]]; then
    ((cword == 2)) && COMPREPLY=($(compgen -W "${commands[*]}" -- "$cur"))
    return
  fi
  [[ -n ${names[$command]+set} ]] || return

  # Past the options and their values: which operand this word is, whether "--" came, and
  # what an option such as -o DIR makes of every operand.
  local word operands=0 ended='' every='' wanted='' long
  for ((i = 2; i < cword; i++)); do
    word=${words[i]}
    if [[ -n $ended || $word == - || $word != -* ]]; then
      ((operands++))
      continue
    fi
    if [[ $word == -- ]]; then
      ended=1
      continue
    fi
    while read -r long; do
      [[ -n $long && -n ${rest["$command $long"]+set} ]] && every=${rest["$command $long"]}
    done < <(_adptool_named "$command" "$word")
    _adptool_wants "$command" "$word"
    if [[ -n $REPLY ]]; then
      if ((i + 1 == cword)); then
        wanted=$REPLY
      else
        ((i++))
      fi
    fi
  done

  if [[ -n $wanted ]]; then
    _adptool_offer "${value["$command $wanted"]}"
  elif [[ -z $ended && $cur == --*=* && -n ${value["$command ${cur%%=*}"]+set} ]]; then
    # A value after "=": offered whole, as "--rate=22050", and cut below to what bash replaces.
    local option=${cur%%=*}
    cur=${cur#*=}
    _adptool_offer "${value["$command $option"]}"
    COMPREPLY=("${COMPREPLY[@]/#/"$option="}")
    cur=$option=$cur
  elif [[ -z $ended && $cur == -* ]]; then
    COMPREPLY=($(compgen -W "${names[$command]}" -- "$cur"))
    return
  elif [[ -n $every ]]; then
    _adptool_offer "$every"
  else
    # The Nth operand's, else what every operand past the listed ones takes ("+").
    local nth="$command $((operands + 1))"
    if [[ -n ${operand[$nth]+set} ]]; then
      _adptool_offer "${operand[$nth]}"
    else
      _adptool_offer "${operand["$command +"]:-}"
    fi
  fi
  # bash replaces only its own last word, the part after any "=".
  local token=${COMP_WORDS[COMP_CWORD]}
  if [[ $cur != "$token" ]]; then
    local prefix=${cur%"$token"}
    COMPREPLY=("${COMPREPLY[@]#"$prefix"}")
  fi
} && complete -F _adptool adptool

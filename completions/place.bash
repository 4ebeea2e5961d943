# bash completion for place

# The long option a typed name or abbreviation stands for, if exactly one.
_place_long_option() {
  local typed=${1#--} name match=
  for name in directory group help mode owner strip version; do
    if [[ $name == "$typed" ]]; then
      match=$name
      break
    elif [[ $name == "$typed"* ]]; then
      [[ -n $match ]] && return 1
      match=$name
    fi
  done
  [[ -n $match ]] && printf '%s\n' "$match"
}

# Candidates for the next letter of a mode: octal digits, or the letters the
# symbolic notation allows after what has been typed.
_place_mode() {
  local cur=$1 letters c
  if [[ $cur =~ ^[0-7]*$ && ${#cur} -lt 4 ]]; then
    letters="0 1 2 3 4 5 6 7"
    [[ -z $cur ]] && letters+=" u g o a = + -"
  elif [[ $cur =~ ^[0-7]+$ ]]; then
    COMPREPLY=("$cur")
    return
  else
    case ${cur: -1} in
      [ugoa,]) letters="u g o a = + -" ;;
      *) letters="r w x X s t u g o = + - ," ;;
    esac
  fi
  COMPREPLY=()
  for c in $letters; do
    COMPREPLY+=("$cur$c")
  done
  compopt -o nospace 2>/dev/null
}

_place() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
  local option= word

  # --name=VALUE, whether or not the line was split at the '='.
  if [[ $cur == --*=* ]]; then
    option=$(_place_long_option "${cur%%=*}")
    prev=--$option
    cur=${cur#*=}
  elif [[ $cur == = && $prev == --* ]]; then
    cur=
  elif [[ $prev == = && $COMP_CWORD -ge 2 ]]; then
    prev=${COMP_WORDS[COMP_CWORD-2]}
  fi
  if [[ $prev == --?* ]]; then
    prev=--$(_place_long_option "$prev")
  fi

  case $prev in
    -o | --owner) COMPREPLY=($(compgen -u -- "$cur")); return ;;
    -g | --group) COMPREPLY=($(compgen -g -- "$cur")); return ;;
    -m | --mode) _place_mode "$cur"; return ;;
  esac

  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W '-c -d -g -m -o -s --directory --group= --help --mode= --owner=
                            --strip --version' -- "$cur"))
    [[ ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
    return
  fi

  # Operands: directories with -d, files otherwise.
  for word in "${COMP_WORDS[@]:1:COMP_CWORD-1}"; do
    [[ $word == -- ]] && break
    if [[ $word == -[!-]* && $word == *d* ]] ||
      [[ $word == --?* && $(_place_long_option "$word") == directory ]]; then
      COMPREPLY=($(compgen -d -- "$cur"))
      compopt -o filenames 2>/dev/null
      return
    fi
  done
  COMPREPLY=($(compgen -f -- "$cur"))
  compopt -o filenames 2>/dev/null
}

complete -F _place place

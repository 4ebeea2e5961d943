# bash completion for place

# The long option a typed name or abbreviation stands for, if exactly one.
_place_long_option() {
  local typed=${1#--} name match=
  for name in strip directory group mode owner help version compare preserve-timestamps \
    target-directory no-target-directory verbose strip-program; do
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

# Adds to COMPREPLY the mode texts that extend $1 by one letter and that the
# mode parser still accepts, and $1 itself when it is a whole mode.
_place_mode() {
  local text=$1 c i state=who who=0 perm=0 used= clauses=0 value
  if [[ $text =~ ^[0-7]*$ ]]; then
    # Octal: up to 07777, with any number of leading zeros.
    value=$((8#${text:-0}))
    ((${#text} > 20 || value > 8#7777)) && return
    [[ -n $text ]] && COMPREPLY+=("$text")
    for c in 0 1 2 3 4 5 6 7; do
      ((value * 8 + c <= 8#7777)) && COMPREPLY+=("$text$c")
    done
    [[ -z $text ]] && COMPREPLY+=(u g o a = + -)
    return
  fi
  # Symbolic: follow the text as the parser reads it; stop at what it refuses.
  for ((i = 0; i < ${#text}; i++)); do
    c=${text:i:1}
    case $state$c in
      whou) ((who |= 8#4700)) ;;
      whog) ((who |= 8#2070)) ;;
      whoo) ((who |= 8#1007)) ;;
      whoa) ((who |= 8#7777)) ;;
      *[=+-])
        ((who == 0)) && who=8#7777
        state=action perm=0 used= clauses=1
        ;;
      action[ugo])
        ((perm == 0)) || return
        perm=1 used+=ugo
        ;;
      actionr) ((perm |= 8#444 & who)); used+=$c ;;
      actionw) ((perm |= 8#222 & who)); used+=$c ;;
      action[xX]) ((perm |= 8#111 & who)); used+=$c ;;
      actions) ((perm |= 8#6000 & who)); used+=$c ;;
      actiont) ((perm |= 8#1000 & who)); used+=$c ;;
      *,) state=who who=0 ;;
      *) return ;;
    esac
  done
  ((clauses)) && COMPREPLY+=("$text")
  if [[ $state == who ]]; then
    for c in u g o a = + -; do
      COMPREPLY+=("$text$c")
    done
  else
    for c in r w x X s t u g o; do
      [[ $used == *$c* ]] || { [[ $c == [ugo] ]] && ((perm != 0)); } || COMPREPLY+=("$text$c")
    done
    for c in = + - ,; do
      COMPREPLY+=("$text$c")
    done
  fi
}

# Adds to COMPREPLY the completions of the argument of option $1 (a letter;
# S for --strip-program) typed so far as $2, each preceded by $3.
_place_argument() {
  local option=$1 typed=$2 before=$3 candidate
  local -a found=()
  case $option in
    o) mapfile -t found < <(compgen -u -- "$typed") ;;
    g) mapfile -t found < <(compgen -g -- "$typed") ;;
    m)
      COMPREPLY=()
      _place_mode "$typed"
      found=("${COMPREPLY[@]}")
      compopt -o nospace
      ;;
    t)
      mapfile -t found < <(compgen -d -- "$typed")
      compopt -o filenames
      ;;
    S)
      # A program on the PATH, or one named by its path.
      if [[ $typed == */* ]]; then
        mapfile -t found < <(compgen -f -- "$typed")
        compopt -o filenames
      else
        mapfile -t found < <(compgen -c -- "$typed" | sort -u)
      fi
      ;;
  esac
  COMPREPLY=()
  for candidate in "${found[@]}"; do
    COMPREPLY+=("$before$candidate")
  done
}

# Splits $1, the line up to the cursor, into the words the command will get,
# as the shell does: blanks separate words unless quoted or escaped, and
# quotes and backslashes are removed. Sets _place_words (the last one is the
# word being completed, maybe empty) and _place_kept: how much of that word,
# unquoted, readline keeps in front of what it replaces. That is the text up
# to an open quote, or else up to the last break character (COMP_WORDBREAKS)
# outside quotes, such as the '=' of --owner=ro or u=r.
_place_split() {
  local line=$1 c quote= word= started= i n=${#1} broken=0 opened=0
  _place_words=()
  for ((i = 0; i < n; i++)); do
    c=${line:i:1}
    if [[ -n $quote ]]; then
      if [[ $c == "$quote" ]]; then
        quote=
      elif [[ $quote == '"' && $c == '\' && ${line:i+1:1} == [\"\\\$\`] ]]; then
        word+=${line:i+1:1}
        ((i++))
      else
        word+=$c
      fi
    elif [[ $c == '\' ]]; then
      word+=${line:i+1:1}
      started=1
      ((i++))
    elif [[ $c == [\"\'] ]]; then
      quote=$c opened=${#word} started=1
    elif [[ $c == [[:blank:]] ]]; then
      [[ -n $started ]] && _place_words+=("$word")
      word= started= broken=0
    else
      word+=$c
      started=1
      [[ $COMP_WORDBREAKS == *"$c"* ]] && broken=${#word}
    fi
  done
  _place_words+=("$word")
  if [[ -n $quote ]]; then
    _place_kept=$opened
  else
    _place_kept=$broken
  fi
}

_place() {
  local -a words _place_words
  local _place_kept
  _place_split "${COMP_LINE:0:COMP_POINT}"
  words=("${_place_words[@]}")
  local cur=${words[${#words[@]} - 1]} word name letter i
  local pending= directories= operands=
  COMPREPLY=()

  # What the words before this one leave open: an option still waiting for
  # its argument, -d given, or the end of the options.
  for word in "${words[@]:1:${#words[@]}-2}"; do
    if [[ -n $pending ]]; then
      pending=
    elif [[ -n $operands || $word != -?* ]]; then
      [[ -v POSIXLY_CORRECT ]] && operands=1
    elif [[ $word == -- ]]; then
      operands=1
    elif [[ $word == --* ]]; then
      name=$(_place_long_option "${word%%=*}")
      case $name in
        directory) directories=1 ;;
        group | mode | owner | target-directory) [[ $word == *=* ]] || pending=${name:0:1} ;;
        strip-program) [[ $word == *=* ]] || pending=S ;;
      esac
    else
      for ((i = 1; i < ${#word}; i++)); do
        letter=${word:i:1}
        case $letter in
          d) directories=1 ;;
          [gmot])
            ((i == ${#word} - 1)) && pending=$letter
            break
            ;;
        esac
      done
    fi
  done

  if [[ -n $pending ]]; then
    _place_argument "$pending" "$cur" ""
  elif [[ -z $operands && $cur == --*=* ]]; then
    name=$(_place_long_option "${cur%%=*}")
    [[ $name == group || $name == mode || $name == owner || $name == target-directory ]] &&
      _place_argument "${name:0:1}" "${cur#*=}" "${cur%%=*}="
    [[ $name == strip-program ]] && _place_argument S "${cur#*=}" "${cur%%=*}="
  elif [[ -z $operands && $cur == -[!-]* ]]; then
    # A cluster: an argument may be attached to its last option letter.
    for ((i = 1; i < ${#cur}; i++)); do
      letter=${cur:i:1}
      if [[ $letter == [gmot] ]]; then
        if ((i < ${#cur} - 1)); then
          _place_argument "$letter" "${cur:i+1}" "${cur:0:i+1}"
        else
          COMPREPLY=("$cur")
        fi
        break
      fi
    done
    ((i == ${#cur})) && COMPREPLY=($(compgen -W '-c -C -d -D -g -m -o -p -s -t -T -v' -- "$cur"))
  elif [[ -z $operands && $cur == -* ]]; then
    COMPREPLY=($(compgen -W '-c -C -d -D -g -m -o -p -s -t -T -v --compare --directory --group=
                            --help --mode= --no-target-directory --owner= --preserve-timestamps
                            --strip --strip-program= --target-directory= --verbose --version' \
                          -- "$cur"))
    [[ ${COMPREPLY[0]} == *= ]] && compopt -o nospace
  elif [[ -n $directories ]]; then
    mapfile -t COMPREPLY < <(compgen -d -- "$cur")
    compopt -o filenames
  else
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    compopt -o filenames
  fi

  # readline replaces only what follows the part it keeps: hand it just the
  # rest of each word, and leave out a word that would add nothing when there
  # are others.
  local kept=${cur:0:_place_kept} entry
  local -a rest=()
  for entry in "${COMPREPLY[@]}"; do
    entry=${entry#"$kept"}
    [[ -n $entry || ${#COMPREPLY[@]} -eq 1 ]] && rest+=("$entry")
  done
  COMPREPLY=("${rest[@]}")
}

complete -F _place place

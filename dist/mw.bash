# bash completion for mw: the command words, and the device names after ssh, proxy and forward
# (with user@ kept in front after ssh). The names come from `mw devices`, which gets two
# seconds; when it fails or is slow nothing is offered. Nothing is ever written to the terminal.

# Prints the device names of the table `mw devices` prints on standard input, one a line.
# The NAME column is as wide as the header's NAME and the blanks after it, counted in
# characters, so a name with blanks in it comes through whole.
_mw_device_names() {
  local header line width
  IFS= read -r header || return 0
  [[ $header == NAME*STATUS* ]] || return 0
  line=${header%%STATUS*}
  width=${#line}
  while IFS= read -r line; do
    line=${line:0:width}
    line=${line%"${line##*[! ]}"}
    [[ -n $line ]] && printf '%s\n' "$line"
  done
}

# Runs `mw devices` with program $1, and prints the names. In a subshell, so that the locale
# which makes bash count characters, not bytes, stays there.
_mw_devices() {
  (
    export LC_ALL=C.UTF-8
    timeout -k 1 2 "$1" devices </dev/null | _mw_device_names
  ) 2>/dev/null
}

_mw() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  COMPREPLY=()
  if ((COMP_CWORD == 1)); then
    local words="login devices ls ssh proxy forward ssh-config help version"
    [[ $cur == -* ]] && words="-h --help --version"
    local word
    for word in $words; do
      [[ $word == "$cur"* ]] && COMPREPLY+=("$word")
    done
    return 0
  fi
  case ${COMP_WORDS[1]} in
    ssh | proxy | forward) ;;
    *) return 0 ;;
  esac
  if ((COMP_CWORD > 2)); then
    # ssh's own arguments: options with files, such as -i and -F.
    [[ ${COMP_WORDS[1]} == ssh ]] && compopt -o default 2>/dev/null
    return 0
  fi

  # mw ssh cuts its argument at the first "@": what comes before is the user.
  local user=
  [[ ${COMP_WORDS[1]} == ssh && $cur == *@* ]] && user=${cur%%@*}@
  local prefix=${cur#"$user"}

  # The mw being completed, when it was typed as a path; otherwise the one on PATH.
  local mw=${COMP_WORDS[0]}
  [[ $mw == */* && -x $mw ]] || mw=mw

  local name quoted
  while IFS= read -r name; do
    if [[ $name == "$prefix"* ]]; then
      printf -v quoted '%q' "$name"
      COMPREPLY+=("$user$quoted")
    fi
  done < <(_mw_devices "$mw")
  return 0
}

complete -F _mw mw

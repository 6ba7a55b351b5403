# Shared by the bench scripts (sourced, not run): their command lines and the tools they need.
#
#   bench_args SCRIPT HELP OPTION... -- "$@"
#       reads the script's arguments by OPTION: `--name=var` takes a value into $var, `--name=var:V`
#       is a flag that sets $var to V. -h/--help prints the script's own header (HELP, a sed line
#       range such as 2,9) and exits 0; anything else is a usage error (exit 2), named by SCRIPT.
#   bench_need SCRIPT TOOL...
#       fails (exit 1) naming the first TOOL that is not on PATH (GNU time: /usr/bin/time).
#   bench_need_kestrel_feed SCRIPT PATH
#       fails (exit 1) unless PATH is an executable kestrel-feed.

bench_args() {
  local script=$1 help=$2
  shift 2
  local -a options=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    options+=("$1")
    shift
  done
  [ $# -gt 0 ] && shift
  local option name target found
  while [ $# -gt 0 ]; do
    case "$1" in
      -h|--help) sed -n "${help}p" "$0"; exit 0 ;;
    esac
    found=0
    for option in "${options[@]}"; do
      name=${option%%=*}
      target=${option#*=}
      [ "$1" = "$name" ] || continue
      found=1
      if [[ $target == *:* ]]; then
        printf -v "${target%%:*}" '%s' "${target#*:}"
        shift
      else
        [ $# -ge 2 ] || { echo "$script: $name needs a value (see --help)" >&2; exit 2; }
        printf -v "$target" '%s' "$2"
        shift 2
      fi
      break
    done
    [ "$found" = 1 ] || { echo "$script: unknown argument $1 (see --help)" >&2; exit 2; }
  done
}

bench_need() {
  local script=$1 tool
  shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null || {
      echo "$script: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
  done
}

bench_need_kestrel_feed() {
  [ -x "$2" ] || {
    echo "$1: no kestrel-feed at $2 (cmake --build --preset release --target kestrel-feed)" >&2
    exit 1
  }
}

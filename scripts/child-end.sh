# Sourced by scripts/dockerd.sh, scripts/run and scripts/test, whose ends
# wait for what they started. They look in /proc, for a bounded time, and
# never `wait PID` there: when a signal's trap cut into a `wait` just as a
# child ended, bash has reaped that child without noting it, and a later
# `wait PID` for it waits for any child instead, so for ever while another
# one (the engine) runs.

# tessal_child_runs PID: whether PID is a child of this shell's that runs
# (a zombie, which waits only to be reaped, has ended).
tessal_child_runs() {
  local stat fields
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  read -ra fields <<<"${stat##*) }"
  [[ ${fields[0]} != [ZX] ]] && [ "${fields[1]}" = "$$" ]
}

# tessal_group_runs PGID: whether a process of the process group PGID runs.
tessal_group_runs() {
  local file stat fields
  for file in /proc/[0-9]*/stat; do
    { read -r stat <"$file"; } 2>/dev/null || continue
    read -ra fields <<<"${stat##*) }"
    [ "${fields[2]}" = "$1" ] && [[ ${fields[0]} != [ZX] ]] && return 0
  done
  return 1
}

# tessal_end_within SECONDS PID|-PGID [WHO]: waits until the child PID, or
# every process of the group PGID, has ended (it has been told to);
# after SECONDS it ends them with SIGKILL. With WHO it says what it waits
# for while that runs, and the SIGKILL. False when the SIGKILL was needed.
tessal_end_within() {
  local ticks=$(($1 * 10)) target=$2 who=${3:-} runs=tessal_child_runs named=pid me
  me=$(basename "$0")
  if [[ $target == -* ]]; then
    runs=tessal_group_runs
    target=${target#-}
    named="process group"
  fi
  "$runs" "$target" || return 0
  # Said where the run's terminal may be gone: a failed write is no reason
  # to stop.
  [ -z "$who" ] || printf '%s: waiting for the %s to quit (%s %s)\n' "$me" "$who" "$named" "$target" 2>/dev/null || true
  while "$runs" "$target"; do
    if ((ticks-- <= 0)); then
      [ -z "$who" ] || printf '%s: the %s did not quit within %s s: ending it with SIGKILL\n' \
        "$me" "$who" "$1" >&2 2>/dev/null || true
      kill -KILL -- "$2" 2>/dev/null || true
      # A process that SIGKILL leaves (one in the kernel's own wait) is not
      # waited for beyond this.
      ticks=50
      while "$runs" "$target" && ((ticks-- > 0)); do sleep 0.1; done
      return 1
    fi
    sleep 0.1
  done
}

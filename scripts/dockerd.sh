# Sourced by scripts/test and scripts/run, which drive a real Docker engine:
# when none answers on /var/run/docker.sock, start Debian's dockerd (as root,
# log in a temp file) and stop at exit only the engine started here, with
# its log. A caller that sets an EXIT trap of its own calls
# tessal_stop_dockerd from it, after what uses the engine has ended.
# The engine runs in a session of its own: a ^C or a hang-up of the
# caller's terminal, which reach the caller's whole process group, never
# stop it before what uses it.
# --userland-proxy=false: published ports go through NAT rules, so no proxy
# process holds them.

source "$(dirname "${BASH_SOURCE[0]}")/std-fds.sh"
source "$(dirname "${BASH_SOURCE[0]}")/child-end.sh"

tessal_dockerd_pid=
tessal_dockerd_log=

tessal_docker_answers() {
  curl -sf --max-time 2 --unix-socket /var/run/docker.sock http://docker/_ping >/dev/null 2>&1
}

# It is an end: a signal meanwhile would cut it short and leave the engine
# running, so from here on HUP, INT and TERM are ignored.
tessal_stop_dockerd() {
  [ -n "$tessal_dockerd_pid" ] || return 0
  trap '' HUP INT TERM
  kill "$tessal_dockerd_pid" 2>/dev/null && tessal_end_within 20 "$tessal_dockerd_pid" || true
  tessal_dockerd_pid=
  [ -z "$tessal_dockerd_log" ] || rm -f "$tessal_dockerd_log"
}

tessal_start_dockerd() {
  [ "${TESSAL_SETUP_DOCKER:-1}" = 1 ] || return 0
  if tessal_docker_answers; then return 0; fi
  local me
  me=$(basename "$0")
  # A socket this user may not open: whether an engine serves it is not
  # known, but it is not "missing" either.
  if [ -S /var/run/docker.sock ] && [ ! -w /var/run/docker.sock ]; then
    echo "$me: Docker's socket is there, but $(id -un) may not use it (/var/run/docker.sock is $(stat -c '%U:%G %a' /var/run/docker.sock))" >&2
    return 0
  fi
  if [ "$(id -u)" != 0 ] || ! command -v dockerd >/dev/null; then
    echo "$me: no Docker engine answers and none can be started here (needs root and dockerd)" >&2
    return 0
  fi
  tessal_dockerd_log=$(mktemp /tmp/tessal-dockerd.XXXXXX.log)
  # setsid forks only when it runs as a process group's leader, which a job
  # of a shell without job control never is: the pid is the engine's.
  tessal_exec_std_fds setsid dockerd --userland-proxy=false >"$tessal_dockerd_log" 2>&1 </dev/null &
  tessal_dockerd_pid=$!
  trap tessal_stop_dockerd EXIT
  for _ in $(seq 1 150); do
    if tessal_docker_answers; then return 0; fi
    tessal_child_runs "$tessal_dockerd_pid" || break
    sleep 0.2
  done
  echo "$me: dockerd did not become ready; the end of its log ($tessal_dockerd_log):" >&2
  tail -n 40 "$tessal_dockerd_log" >&2
  # The log named here stays.
  tessal_dockerd_log=
  return 0
}

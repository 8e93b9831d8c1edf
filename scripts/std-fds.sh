# Sourced by scripts/dockerd.sh and scripts/run, which start children that
# outlive the command line they were called from. Such a child holds only
# descriptors 0, 1 and 2: one its caller passed in (the end of a pipe that a
# reader waits on, a lock, an open file) would otherwise stay open as long
# as the child runs.
#
# tessal_exec_std_fds COMMAND [ARG...]: closes every other descriptor of
# this shell, then execs COMMAND. It replaces the shell it runs in, so run
# it as a background job (`tessal_exec_std_fds cmd ... &`) or in a subshell.
tessal_exec_std_fds() {
  local fd
  # The glob's own listing descriptor is closed again when it is closed
  # here: closing it then changes nothing.
  for fd in /dev/fd/*; do
    fd=${fd##*/}
    [[ $fd =~ ^[0-9]+$ ]] && ((fd > 2)) || continue
    exec {fd}>&-
  done
  exec "$@"
}

# Sourced by scripts/test and scripts/test-under-load: a step of a run in a
# session and process group of its own, which a signal to the script ends
# as a whole. A terminal's Ctrl-C reaches only the script's own group, and
# ctest dies on SIGTERM without ending its tests: so the script's trap
# passes the signal to the step's whole group and waits until it has gone.
#
#   run_in_own_group CMD...   runs CMD so; returns its exit status
#   end_own_group SIGNAL      from a trap: SIGNAL (INT, TERM, HUP) to the
#                             group of the step in progress, then waits for
#                             it; what is left after 10 s (NUV_TEST_TIME_FACTOR
#                             times) is killed

own_group=

run_in_own_group() {
  # A background process of a script is no group leader: setsid makes the
  # session in the process itself, so its PID names the group.
  setsid --wait "$@" &
  own_group=$!
  local status=0
  wait "$own_group" || status=$?
  own_group=
  return "$status"
}

end_own_group() {
  [[ -n $own_group ]] || return 0
  # The process itself too, in case it has not made its group yet.
  kill -"$1" -- "-$own_group" "$own_group" 2> /dev/null || true
  wait "$own_group" 2> /dev/null || true
  local tries=0 limit
  limit=$(awk -v f="${NUV_TEST_TIME_FACTOR:-1}" 'BEGIN { f += 0; print int(100 * (f < 1 ? 1 : f)) }')
  while kill -0 -- "-$own_group" 2> /dev/null && ((tries < limit)); do
    sleep 0.1
    tries=$((tries + 1))
  done
  kill -KILL -- "-$own_group" 2> /dev/null || true
  own_group=
}

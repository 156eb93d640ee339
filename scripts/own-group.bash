# Sourced by scripts/test and scripts/test-under-load: the steps of a run,
# each in a session and process group of its own, which a signal to the
# script ends as a whole. A terminal's Ctrl-C reaches only the script's own
# group, and ctest dies on SIGTERM without ending its tests: so the script's
# trap passes the signal to each step's whole group and waits until it has
# gone.
#
#   run_in_own_group CMD...    runs CMD so; returns its exit status
#   start_in_own_group CMD...  starts CMD so, in the background; its PID goes
#                              to `own_started`
#   wait_own_group PID         waits for a step started so; returns its status
#   first_signal SIGNAL        from a trap: true for the first signal of the
#                              run; a later one (a second Ctrl-C) is passed
#                              on to the steps and cuts the wait of the first
#                              one short, and the trap should then end, by
#                              its end and not by `return` (below)
#   end_own_groups SIGNAL [LIMIT [GRACE]]
#                              from a trap: SIGNAL (INT, TERM, HUP) to each
#                              step's group; what is left of them after
#                              LIMIT seconds (10), or GRACE seconds (0) after
#                              a second signal, is killed, the processes below
#                              them included, also one that was below them
#                              when the signal came and has since lost its
#                              parent. Both times NUV_TEST_TIME_FACTOR times.
#   own_child_start PID        `own_start`: the start time of PID, this
#                              script's child that has just been started;
#                              "" when it has already ended
#   own_still PID START        true while PID is still the process that
#                              started at START, and runs
#
# A PID is signalled only while it names the process that was started: bash
# reaps a step or a child that ends at once, and its PID may then be given
# to any process of the machine (within minutes, with pid_max 32768), or a
# group or session of that number made by it. So each step's leader, and
# every process noted below the steps, has its start time (the 22nd field of
# its /proc stat) noted when it is started or first seen, and is compared
# with it before any signal: a leader that has ended is neither signalled,
# nor waited for, nor looked below, whatever now has its PID.
#
# What runs from a trap, where a second signal may come, expands no command
# or process substitution, `$(...)` or `<(...)`: bash parses the text of one
# as it expands it, and runs a signal's trap that is pending at that moment
# with its parser still reading up to the closing `)`, so that the trap's
# own command fails to parse and the script ends at once, leaving its steps
# running. Helpers give their results in variables instead.
#
# Nor does the function a trap runs leave by `return` once first_signal has
# said the signal is not the first: that trap runs within the first one's
# functions, and bash 5.2 may then unwind those too ("pop_var_context: head
# of shell_variables not a function context"): the first trap's ending is
# cut short, and the script ends or hangs with its steps running.
#
# A background command of a script starts with SIGINT and SIGQUIT ignored,
# and a program that does not set its own handler (a bash script, apt-get)
# keeps them so: each step starts with their defaults instead. Nor is a step
# sent the signal before it has made its session: until it has run setsid it
# may still be the script's fork, which has the script's traps.
#
# Of two different signals sent within a few milliseconds, the "first" is
# the one whose trap bash runs first, which may be the later one sent: bash
# leaves `wait` from the first signal's handler, and a signal that came at the
# same instant may then never run its trap at all. The run ends all the
# same, with the status of the signal whose trap ran.

own_groups=()    # the leaders of the steps in progress
# Each leader's start time, "" for one that had ended when it was noted.
declare -A own_leader_start=()
own_starting=    # while a step is being started: $! before it
own_ending=false
own_hurry=false
# NUV_TEST_TIME_FACTOR (at least 1) in millionths, read before any trap.
own_time_factor_ppm=$(awk -v f="${NUV_TEST_TIME_FACTOR:-1}" \
  'BEGIN { f += 0; if (f < 1) f = 1; printf "%d\n", 1e6 * f }') ||
  own_time_factor_ppm=1000000

start_in_own_group() {
  own_starting=${!:-none}
  # A background process of a script is no group leader: setsid makes the
  # session in the process itself, so its PID names the group.
  env --default-signal=INT,QUIT setsid --wait "$@" &
  own_started=$!
  own_add_leader "$own_started"
  own_starting=
}

# Adds the step just started, $1, to the steps in progress, with its start
# time.
own_add_leader() {
  own_child_start "$1"
  own_leader_start[$1]=$own_start
  own_groups+=("$1")
}

wait_own_group() {
  local status=0 pid kept=()
  wait "$1" || status=$?
  for pid in "${own_groups[@]}"; do
    [[ $pid == "$1" ]] || kept+=("$pid")
  done
  own_groups=("${kept[@]}")
  unset 'own_leader_start[$1]'
  return "$status"
}

run_in_own_group() {
  start_in_own_group "$@"
  wait_own_group "$own_started"
}

first_signal() {
  if [[ $own_ending == true ]]; then
    own_hurry=true
    # Its own copies: this runs within the first trap, which may be
    # reading those it set.
    local pid own_stat_state own_stat_ppid own_stat_sid own_stat_start
    for pid in "${own_groups[@]}"; do
      if own_still "$pid" "${own_leader_start[$pid]:-}" && [[ $own_stat_sid == "$pid" ]]; then
        kill -"$1" -- "-$pid" 2> /dev/null || true
      fi
    done
    return 1
  fi
  own_ending=true
  # Ctrl-C also ends the reader of a pipe the script writes to (`| tee`):
  # a write to it must not end the script before its steps. What it
  # writes from now on may fail, and must not end it (-e) either.
  trap '' PIPE
}

# own_stat_state, _ppid, _sid and _start: those of process $1 (its /proc
# stat's 3rd, 4th, 6th and 22nd fields); all "" once it has gone. Ends by
# its end, not by `return`: the second signal's trap runs it too.
own_stat() {
  own_stat_state='' own_stat_ppid='' own_stat_sid='' own_stat_start=''
  local line='' fields
  { read -r line < "/proc/$1/stat"; } 2> /dev/null || line=''
  if [[ -n $line ]]; then
    read -r -a fields <<< "${line##*) }"
    own_stat_state=${fields[0]} own_stat_ppid=${fields[1]} own_stat_sid=${fields[3]}
    own_stat_start=${fields[19]}
  fi
}

own_child_start() {
  own_stat "$1"
  own_start=
  # Only this script's child is the process started: should it have ended
  # and been reaped already, another process may have its PID.
  if [[ $own_stat_ppid == "$$" && $own_stat_state != Z ]]; then
    own_start=$own_stat_start
  fi
}

# Also leaves own_stat_* set for PID.
own_still() {
  own_stat "$1"
  [[ -n $2 && $own_stat_start == "$2" && $own_stat_state != Z ]]
}

# Every process seen so far in the steps' trees, by PID: its start time.
declare -A own_seen=()

# Notes in own_seen the processes in the sessions or groups of the steps'
# leaders, and every process below them. A leader that has been reaped is
# left out: its number may be another process's PID, group or session.
own_processes() {
  local line pid state ppid pgrp sid leader fields names=() lastpipe=true leaders=()
  local -A children=() seen=() started=()
  local queue=()
  for leader in "${own_groups[@]}"; do
    # A zombie is not reaped yet: its number is still the step's.
    own_stat "$leader"
    if [[ -n ${own_leader_start[$leader]:-} && $own_stat_start == "${own_leader_start[$leader]}" ]]
    then
      leaders+=("$leader")
    fi
  done
  # Not a glob of /proc: bash abandons one while a SIGINT is pending, as a
  # second Ctrl-C leaves it in a trap, and yields the bare pattern, no
  # process at all: the steps would seem to have ended, and be left
  # running. The list holds this script unless ls was cut short (a Ctrl-C
  # to the script's group ends it too): it is then listed again, a few
  # times at most, lest a /proc that never shows this script hold the
  # trap for ever.
  shopt -q lastpipe || { lastpipe=false; shopt -s lastpipe; }
  for _ in 1 2 3 4 5; do
    ls -f /proc 2> /dev/null | mapfile -t names || true
    [[ " ${names[*]} " != *" $$ "* ]] || break
  done
  [[ $lastpipe == true ]] || shopt -u lastpipe
  for pid in "${names[@]}"; do
    [[ $pid =~ ^[0-9]+$ ]] || continue
    { read -r line < "/proc/$pid/stat"; } 2> /dev/null || continue
    read -r -a fields <<< "${line##*) }"
    state=${fields[0]} ppid=${fields[1]} pgrp=${fields[2]} sid=${fields[3]}
    [[ $state == Z ]] && continue
    started[$pid]=${fields[19]}
    children[$ppid]+=" $pid"
    for leader in "${leaders[@]}"; do
      if [[ $pgrp == "$leader" || $sid == "$leader" || $pid == "$leader" ]]; then
        queue+=("$pid")
        break
      fi
    done
  done
  while [[ ${#queue[@]} -gt 0 ]]; do
    pid=${queue[0]}
    queue=("${queue[@]:1}")
    [[ -z ${seen[$pid]:-} ]] || continue
    seen[$pid]=1
    own_seen[$pid]=${started[$pid]}
    # shellcheck disable=SC2206
    queue+=(${children[$pid]:-})
  done
}

# own_alive: the processes of own_seen still running; also one that has
# left the steps' trees since, as a process a step started in a session of
# its own does when the step ends on the signal before it.
own_seen_alive() {
  own_alive=()
  local pid
  for pid in "${!own_seen[@]}"; do
    if own_still "$pid" "${own_seen[$pid]}"; then
      own_alive+=("$pid")
    fi
  done
}

end_own_groups() {
  local sig=$1 limit=${2:-10} grace=${3:-0}
  if [[ -n $own_starting && ${!:-none} != "$own_starting" ]]; then
    own_add_leader "$!"  # the signal came as the step was started
  fi
  # Nothing here may end the script (-e) when a second signal kills one of
  # its commands: the steps must still be ended.
  local now deadline limit_us=$((limit * own_time_factor_ppm))
  local grace_us=$((grace * own_time_factor_ppm))
  now=${EPOCHREALTIME/./}
  deadline=$((now + limit_us))
  local pid signalled=() waiting hurried=false
  # What runs in the steps' trees before they are signalled, ended with
  # them even when its parent ends first and leaves it outside them.
  own_processes || true
  while :; do
    waiting=false
    for pid in "${own_groups[@]}"; do
      [[ " ${signalled[*]} " == *" $pid "* ]] && continue
      if ! own_still "$pid" "${own_leader_start[$pid]:-}"; then
        signalled+=("$pid")  # ended before it was signalled
      elif [[ $own_stat_sid == "$pid" ]]; then
        kill -"$sig" -- "-$pid" 2> /dev/null || true
        signalled+=("$pid")
      else
        waiting=true  # not in its session yet
      fi
    done
    own_processes || true
    own_seen_alive
    if [[ $waiting == false && ${#own_alive[@]} -eq 0 ]]; then
      break
    fi
    now=${EPOCHREALTIME/./}
    if [[ $own_hurry == true && $hurried == false ]]; then
      hurried=true
      if ((now + grace_us < deadline)); then
        deadline=$((now + grace_us))
      fi
    fi
    ((now < deadline)) || break
    # A signal ends the sleep too: its status must not end the script (-e).
    sleep 0.1 || true
  done
  # Whatever is left, and what a step started in sessions of its own (the
  # steps of scripts/test under scripts/test-under-load), looked up before
  # any of it is killed.
  own_processes || true
  own_seen_alive
  [[ ${#own_alive[@]} -eq 0 ]] || kill -KILL "${own_alive[@]}" 2> /dev/null || true
  for pid in "${own_groups[@]}"; do
    wait "$pid" 2> /dev/null || true
  done
  own_groups=()
  own_leader_start=()
  own_seen=()
}

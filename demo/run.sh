#!/usr/bin/env bash
# make demo: the agent's watch mode at this terminal, against the bundled stand-in service.
# Starts the stand-in for the demo user, writes the agent's .env into demo/work, runs the agent
# there with no arguments until Ctrl-C, then stops the stand-in and lists the files it received.
# Ctrl-C is the normal end: the demo then exits with status 0. DEMO_BUILD (the build folder) and
# DEMO_WORK (the working folder) let the tests run it on a build and a folder of their own.
# DEMO_PORT is where the stand-in listens: the same port on every run, so that a page left open
# in a browser works again with the next demo; when another program holds it, the next free one.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/demo/standin.sh"
build=${DEMO_BUILD:-$root/build}
agent=$build/dravelAgent
standin=$build/quillmoor-standin
user=${DEMO_USER:-demo}
user_password=${DEMO_PASSWORD:-demo-pass}
work=${DEMO_WORK:-$root/demo/work}
wanted_port=${DEMO_PORT:-8480}
case $wanted_port in
  '' | *[!0-9]*) echo "DEMO_PORT must be a port number, not \"$wanted_port\"" >&2; exit 1 ;;
esac
service=$work/standin
for program in "$agent" "$standin"; do
  [ -x "$program" ] || { echo "missing $program: run make demo" >&2; exit 1; }
done

# Every demo starts afresh: an empty service and an empty watched folder, so files copied in
# again count as new. The folder is made here, before the agent starts, so that the agent has
# nothing to create and the user is told its full path. config.json stays and offers the last
# targets.
watched=$work/upload_files
mkdir -p "$work"
rm -rf "$service" "$watched"
mkdir "$service" "$watched"

watcher_pid=
finish() {
  # A second Ctrl-C must not cut the clean-up short and leave the service running.
  trap '' INT
  [ -z "$watcher_pid" ] || kill "$watcher_pid" 2>/dev/null || true
  stop_standin
  printf '\nFiles the stand-in service received and processed:\n'
  sed -n 's/^processed [^ ]* \(.*\) run=.*$/  \1/p' "$service/standin.log" | grep . \
    || echo "  none"
  # A refused file has no totals; the stand-in logs why it refused it.
  if grep -q '^refused ' "$service/standin.log"; then
    printf 'Files the stand-in service refused to process, and why:\n'
    sed -n 's/^refused [^ ]* \([^ ]*\) \(.*\)$/  \1: \2/p' "$service/standin.log"
  fi
  echo "Its whole log: $service/standin.log"
}
trap finish EXIT
# Ctrl-C ends the agent; the script itself carries on to the clean-up.
interrupted=
trap 'interrupted=1' INT

start_standin "$standin" "$service" "$user" "$user_password" "$wanted_port"
# Said in the banner: a bookmark of the usual address shows another demo, or nothing.
port_note="(port $wanted_port, as always)"
if [ "$wanted_port" -eq 0 ]; then
  port_note="(a free port the system picked)"
elif [ "$port" -ne "$wanted_port" ]; then
  port_note="(port $wanted_port is taken by another program, so $port this time)"
fi
# The agent is to find its endpoints in .env, as a user's set-up would give them, not in the
# environment this script inherited (which would win over the file).
cat > "$work/.env" <<ENV
# Written by demo/run.sh for the stand-in service it started.
QUILLMOOR_API_URL=$base
API_BASE_URL=\${QUILLMOOR_API_URL}
KEYCLOAK_TOKEN_URL=\${QUILLMOOR_API_URL}/realms/quillmoor/protocol/openid-connect/token
ENV
unset KEYCLOAK_TOKEN_URL QUILLMOOR_API_URL API_BASE_URL WATCHED_FOLDER

# At most 80 columns, so that no line wraps in a standard terminal; the page's address and the
# folder stand on lines of their own, so that a terminal can open or copy them whole.
cat <<BANNER

  dravelAgent demo: the watch mode against a local stand-in service

  The stand-in's page shows the runs and files it receives (it reloads itself):
    $base/?refresh=5
  $port_note

  Sign in when the agent asks:
    Username or email:   $user
    Enter your password: $user_password   (nothing shows as you type)
    Organization, Project, Repository: any, e.g. acme, checkout, web-tests

  The agent then watches the folder
    $watched
  From a second terminal at the top of the repository, copy result files in:
    cp examples/*.xml ${watched#"$root"/}/

  Ctrl-C stops the agent and the stand-in, then lists the files received.

BANNER

# The agent prints nothing once it watches: it has saved config.json just before, so its new
# time tells this script when to say so.
started=$service/agent-started
touch "$started"
(
  while [ ! "$work/config.json" -nt "$started" ]; do sleep 0.2; done
  printf '\n  [demo] Signed in; the agent is watching %s.\n' "${watched#"$root"/}"
  printf '  [demo] Copy result files in; Ctrl-C here stops it.\n\n'
) &
watcher_pid=$!

# At a terminal the agent runs as a job of its own, in a process group that holds the terminal,
# so Ctrl-C reaches the agent alone: neither make nor this script, nor a `tee` that the demo's
# output is piped into, is interrupted, and the demo ends with the summary and status 0 rather
# than with make's "Interrupt". A shell hands the terminal over through its standard error, so
# the job is started by a shell whose standard error is the terminal itself, while the agent's
# log still goes where this script's standard error goes (a pipe, a file, the terminal).
at_terminal=
if [ -t 0 ] && { : > /dev/tty; } 2> /dev/null; then
  at_terminal=1
fi
run_agent() {
  if [ -n "$at_terminal" ]; then
    # shellcheck disable=SC2016
    bash -c 'set -m; "$0" 2>&3 3>&-; exit $?' "$agent" 3>&2 2> /dev/tty
  else
    "$agent"
  fi
}

cd "$work"
# A mistyped password is no reason to start the whole demo again: when the agent ends before it
# signed in (it saves config.json once it has), it is started again for another try. Only at a
# terminal, where someone can type the answers; a few times at most.
tries=0
while :; do
  tries=$((tries + 1))
  status=0
  run_agent || status=$?
  # Ending the demo with Ctrl-C is its normal way out.
  if [ -n "$interrupted" ] || [ "$status" -eq 130 ]; then
    status=0
    break
  fi
  if [ "$status" -ne 0 ] && [ -n "$at_terminal" ] && [ "$tries" -lt 5 ] &&
    [ ! "$work/config.json" -nt "$started" ]; then
    printf '\n  [demo] The sign-in failed (the line above says why); the agent starts again.\n'
    printf '  [demo] User %s, password %s.\n\n' "$user" "$user_password"
    continue
  fi
  break
done
exit "$status"

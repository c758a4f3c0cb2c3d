#!/usr/bin/env bash
# make demo: the agent's watch mode at this terminal, against the bundled stand-in service.
# Starts the stand-in for the demo user, writes the agent's .env into demo/work, runs the agent
# there with no arguments until Ctrl-C, then stops the stand-in and lists the files it received.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/demo/standin.sh"
agent=$root/build/dravelAgent
standin=$root/build/quillmoor-standin
user=${DEMO_USER:-demo}
user_password=${DEMO_PASSWORD:-demo-pass}
work=$root/demo/work
service=$work/standin
for program in "$agent" "$standin"; do
  [ -x "$program" ] || { echo "missing $program: run make demo" >&2; exit 1; }
done

# Every demo starts afresh: an empty service and no watched folder, so the agent creates it and
# files copied in again count as new. config.json stays and offers the last targets.
mkdir -p "$work"
rm -rf "$service" "$work/upload_files"
mkdir "$service"

finish() {
  # A second Ctrl-C must not cut the clean-up short and leave the service running.
  trap '' INT
  stop_standin
  printf '\nFiles the stand-in service received and processed:\n'
  sed -n 's/^processed [^ ]* \(.*\) run=.*$/  \1/p' "$service/standin.log" | grep . \
    || echo "  none"
  echo "Its whole log: ${service#"$root"/}/standin.log"
}
trap finish EXIT
# Ctrl-C ends the agent; the script itself carries on to the clean-up.
interrupted=
trap 'interrupted=1' INT

start_standin "$standin" "$service" "$user" "$user_password"
# The agent is to find its endpoints in .env, as a user's set-up would give them, not in the
# environment this script inherited (which would win over the file).
cat > "$work/.env" <<ENV
# Written by demo/run.sh for the stand-in service it started.
QUILLMOOR_API_URL=$base
API_BASE_URL=\${QUILLMOOR_API_URL}
KEYCLOAK_TOKEN_URL=\${QUILLMOOR_API_URL}/realms/quillmoor/protocol/openid-connect/token
ENV
unset KEYCLOAK_TOKEN_URL QUILLMOOR_API_URL API_BASE_URL WATCHED_FOLDER

rel=${work#"$root"/}
cat <<BANNER

  dravelAgent demo: the watch mode against the stand-in service at $base/
  (open that page in a browser to see runs and files; the service logs to $rel/standin/standin.log)

  Sign in when the agent asks:
    Username or email:    $user
    Enter your password:  $user_password    (nothing shows as you type)
    Organization, Project, Repository: any names, for example acme, checkout, web-tests

  The agent then watches $rel/upload_files. From a second terminal, copy result files in:
    cd $root && cp examples/*.xml $rel/upload_files/

  Press Ctrl-C to stop the agent; the stand-in stops with it.

BANNER

cd "$work"
status=0
"$agent" || status=$?
# Ending the demo with Ctrl-C is its normal way out.
[ -n "$interrupted" ] && status=0
exit "$status"

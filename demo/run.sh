#!/usr/bin/env bash
# A tour of the agent against the bundled stand-in service: sign in, create a run, upload a
# JUnit file into it and have it processed, then close the run.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
agent=$root/build/dravelAgent
standin=$root/build/quillmoor-standin
work=$(mktemp -d)
standin_pid=
cleanup() {
  [ -n "$standin_pid" ] && kill "$standin_pid" 2>/dev/null && wait "$standin_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A throwaway user: the stand-in has no built-in password.
password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
"$standin" --port 0 --user "demo:$password" --data "$work/data" > "$work/standin.log" 2>&1 &
standin_pid=$!
for _ in $(seq 1 100); do
  grep -q 'listening on' "$work/standin.log" 2>/dev/null && break
  sleep 0.05
done
base=$(sed -n 's/.*listening on \(http[^ ]*\).*/\1/p' "$work/standin.log" | head -n1)
[ -n "$base" ] || { echo "the stand-in did not start:" >&2; cat "$work/standin.log" >&2; exit 1; }

export KEYCLOAK_TOKEN_URL="$base/realms/quillmoor/protocol/openid-connect/token"
export QUILLMOOR_API_URL="$base" API_BASE_URL="$base"
signin=(-u demo -p "$password" -o acme -pr checkout -r web-tests)
show() { printf '\n$ %s\n' "$*" | sed "s/$password/********/"; }

show dravelAgent init "${signin[@]}"
out=$("$agent" init "${signin[@]}")
echo "$out"
run_id=${out##* }

cp "$root/demo/sample-results.xml" "$work/results.xml"
show dravelAgent -mode X "${signin[@]}" -runId "$run_id" -file results.xml
"$agent" -mode X "${signin[@]}" -runId "$run_id" -file "$work/results.xml"

show dravelAgent close "${signin[@]}" -runId "$run_id"
"$agent" close "${signin[@]}" -runId "$run_id"

printf '\nWhat the stand-in service saw:\n'
sed 's/^/  /' "$work/standin.log"

#!/usr/bin/env bash
# A tour of the agent against the bundled stand-in service: sign in, create a run, upload a
# JUnit file into it and have it processed, then close the run.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/demo/standin.sh"
agent=$root/build/dravelAgent
standin=$root/build/quillmoor-standin
work=$(mktemp -d)
trap 'stop_standin; rm -rf "$work"' EXIT

start_standin "$standin" "$work" demo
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

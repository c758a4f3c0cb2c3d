#!/usr/bin/env bash
# Baseline of the watch mode: the loop a user would otherwise write, inotifywait reporting each
# file written into or moved into the folder and three curl calls per file (token, upload,
# processing), one file after another.
#
#   bench/watch_loop.sh FOLDER [COUNT]     (ends after COUNT files; none or 0: never)
#
# Environment as for bench/curl_upload.sh. inotifywait says "Watches established." on standard
# error once it watches.
set -uo pipefail
folder=$1 count=${2:-0}
files="$API_BASE_URL/orgs/acme/projects/bench/repos/bench/files"

events=$(mktemp -u)
mkfifo "$events"
inotifywait -m -e close_write -e moved_to --format '%w%f' "$folder" > "$events" &
watcher=$!
exec 3< "$events"
rm -f "$events"

handled=0
while read -r -u 3 path; do
  reply=$(curl -sS --fail -d client_id=frontend -d grant_type=password -d scope=openid \
    --data-urlencode "username=$BENCH_USER" --data-urlencode "password=$BENCH_PASSWORD" \
    "$KEYCLOAK_TOKEN_URL") || continue
  [[ $reply =~ \"access_token\":\"([^\"]+)\" ]] || continue
  token=${BASH_REMATCH[1]}
  name=${path##*/}
  payload="{\"filesMap\":{\"$name\":{\"fileType\":\"JUnit\"}},\"importSource\":\"AGENT\",\"runId\":\"\"}"
  ids=$(curl -sS --fail -H "Authorization: Bearer $token" -F "orchestratorPayload=$payload" \
    -F "file=@$path;type=application/octet-stream" "$files/upload") || continue
  curl -sS --fail -o /dev/null -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' -d "$ids" "$files/process" || continue
  handled=$((handled + 1))
  if [ "$count" -gt 0 ] && [ "$handled" -ge "$count" ]; then
    break
  fi
done

kill "$watcher" 2>/dev/null
wait "$watcher" 2>/dev/null
exit 0

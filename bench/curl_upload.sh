#!/usr/bin/env bash
# Baseline of the one-shot upload: the same three requests as `dravelAgent -op UP`, made with
# curl the way a user would script them: the token, the upload, the processing request.
#
#   bench/curl_upload.sh FILE
#
# Endpoints from KEYCLOAK_TOKEN_URL and API_BASE_URL, the user from BENCH_USER and
# BENCH_PASSWORD; organization acme, project bench, repository bench.
set -euo pipefail
file=$1
files="$API_BASE_URL/orgs/acme/projects/bench/repos/bench/files"

reply=$(curl -sS --fail -d client_id=frontend -d grant_type=password -d scope=openid \
  --data-urlencode "username=$BENCH_USER" --data-urlencode "password=$BENCH_PASSWORD" \
  "$KEYCLOAK_TOKEN_URL")
[[ $reply =~ \"access_token\":\"([^\"]+)\" ]] || { echo "no token in: $reply" >&2; exit 1; }
token=${BASH_REMATCH[1]}

name=${file##*/}
payload="{\"filesMap\":{\"$name\":{\"fileType\":\"JUnit\"}},\"importSource\":\"AGENT\",\"runId\":\"\"}"
ids=$(curl -sS --fail -H "Authorization: Bearer $token" -F "orchestratorPayload=$payload" \
  -F "file=@$file;type=application/octet-stream" "$files/upload")
curl -sS --fail -o /dev/null -H "Authorization: Bearer $token" \
  -H 'Content-Type: application/json' -d "$ids" "$files/process"

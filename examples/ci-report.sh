#!/usr/bin/env bash
# ci-report.sh FILE...: opens a run, uploads each result file into it, closes the run.
set -u
target=(-u ci-bot -p "$QUILLMOOR_PASSWORD" -o acme -pr checkout -r web-tests)

# Open a run; the id is the last word of "Run Created:  ID". init prints its errors on
# standard output, so a failure is shown from what was captured, and the job stops.
if ! created=$(dravelAgent init "${target[@]}"); then
    printf 'dravelAgent init failed: %s\n' "$created" >&2
    exit 1
fi
run_id=${created##* }

# Upload each report into it; a failed upload ends with status 1.
status=0
for report in "$@"; do
    dravelAgent -mode X "${target[@]}" -runId "$run_id" -file "$report" || status=1
done

# Close the run.
dravelAgent close "${target[@]}" -runId "$run_id" || status=1
exit $status

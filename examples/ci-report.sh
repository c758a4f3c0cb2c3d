#!/usr/bin/env bash
# ci-report.sh FILE...: opens a run, uploads each result file into it, closes the run.
set -u
# Without a report there is nothing to report: a job whose tests wrote none says so and fails,
# instead of opening and closing an empty run.
if (($# == 0)); then
    echo "usage: ci-report.sh RESULT_FILE... (JUnit XML reports, such as build/test-results/*.xml)" >&2
    exit 2
fi
: "${QUILLMOOR_PASSWORD:?must hold the password of the CI user}"
target=(-u ci-bot -p "$QUILLMOOR_PASSWORD" -o acme -pr checkout -r web-tests)

# Open a run; its id follows "Run Created:  " in the output. A failed run request says why on
# standard output, a failed sign-in on standard error (as a log line): both are captured, so
# the job's log shows the agent's own reason, and the job stops.
if ! created=$(dravelAgent init "${target[@]}" 2>&1); then
    printf 'dravelAgent init failed: %s\n' "$created" >&2
    exit 1
fi
run_id=$(sed -n 's/^Run Created:  //p' <<< "$created")

# Upload each report into it; a failed upload says why, and the script goes on with the next
# report but ends with status 1.
status=0
for report in "$@"; do
    dravelAgent -mode X "${target[@]}" -runId "$run_id" -file "$report" || status=1
done

# Close the run, also after a failed upload; a failed close ends with status 1 too.
dravelAgent close "${target[@]}" -runId "$run_id" || status=1
exit $status

#!/usr/bin/env bash
# The closing summary of `make test`: each suite's passed, failed and skipped tests, each skipped
# test named with its reason, then one line over all suites. Reads the JUnit XML that ctest
# writes with --output-junit.
#
#   tools/test-summary.sh LABEL=RESULTS.xml...
#
# A suite without its results file did not run to its end (its build or a suite before it
# failed), and counts as failed. Exit status 0 when every suite ran and none of its tests failed.
set -uo pipefail

# Prints "PASSED FAILED SKIPPED", then one "NAME<TAB>REASON" line per skipped test. A skipped
# GoogleTest test gives its reason on the lines after "FILE:LINE: Skipped"; another skipped
# test, ctest's reason (such as "Disabled").
read_results() {
  awk '
    function unescape(text) {
      gsub(/&lt;/, "<", text); gsub(/&gt;/, ">", text); gsub(/&quot;/, "\"", text)
      gsub(/&apos;/, "\047", text); gsub(/&amp;/, "\\&", text)
      return text
    }
    function attribute(line, key,    start, rest) {
      start = index(line, " " key "=\"")
      if (!start) return ""
      rest = substr(line, start + length(key) + 3)
      return substr(rest, 1, index(rest, "\"") - 1)
    }
    function finish_skip() {
      if (skipping) {
        if (reason == "") reason = unescape(ctest_reason)
        skips[++skip_count] = unescape(name) "\t" reason
      }
      skipping = 0; in_reason = 0; reason = ""
    }
    /<testcase / {
      finish_skip()
      name = attribute($0, "name"); status = attribute($0, "status")
      if (status == "run") passed++
      else if (status == "fail") failed++
      else { skipped++; skipping = 1 }
      next
    }
    skipping && /<skipped / { ctest_reason = attribute($0, "message"); next }
    skipping && /: Skipped$/ { in_reason = 1; next }
    skipping && in_reason && /^\[  SKIPPED \]/ { in_reason = 0; next }
    skipping && in_reason && NF {
      line = unescape($0); sub(/^[ \t]+/, "", line)
      reason = reason == "" ? line : reason " " line
    }
    END {
      finish_skip()
      printf "%d %d %d\n", passed, failed, skipped
      for (i = 1; i <= skip_count; i++) print skips[i]
    }
  ' "$1"
}

total_passed=0 total_failed=0 total_skipped=0 missing=0
lines=() skip_lines=()
width=0
for suite in "$@"; do
  label=${suite%%=*}
  ((${#label} + 1 > width)) && width=$((${#label} + 1))
done
for suite in "$@"; do
  label=${suite%%=*} results=${suite#*=}
  if [[ ! -s $results ]]; then
    lines+=("$(printf '  %-*s  did not run to its end: no %s' "$width" "$label:" "$results")")
    missing=$((missing + 1))
    continue
  fi
  { read -r passed failed skipped; mapfile -t skips; } < <(read_results "$results")
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
  total_skipped=$((total_skipped + skipped))
  lines+=("$(printf '  %-*s  %d passed, %d failed, %d skipped' "$width" "$label:" \
    "$passed" "$failed" "$skipped")")
  for skip in "${skips[@]}"; do
    skip_lines+=("  $label: ${skip%%$'\t'*}: ${skip#*$'\t'}")
  done
done

echo
echo "Summary of the suites:"
printf '%s\n' "${lines[@]}"
if ((${#skip_lines[@]})); then
  echo "Skipped tests, and why:"
  printf '%s\n' "${skip_lines[@]}"
fi
verdict=
((missing)) && verdict=" ($missing suite$( ((missing > 1)) && echo s) did not run to its end)"
echo "tests: $total_passed passed, $total_failed failed, $total_skipped skipped$verdict"
((total_failed == 0 && missing == 0))

#!/usr/bin/env bash
# Shows that tests/layers.sh can fail, and says why: on a folder that is missing, on one that
# holds no source file, and on a tree that breaks each rule (tests/layers_fixtures/bad/src, which
# the build never compiles), where it must name every include that breaks a rule, and the rule,
# exactly as tests/layers_fixtures/bad/expected.txt has them, and nothing that keeps the rules.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
empty=$(mktemp -d)
trap 'rm -rf "$empty"' EXIT

failed=0
# check NAME FOLDER EXPECTED: the check of FOLDER must fail (status 1) and print EXPECTED.
check() {
  local name=$1 folder=$2 expected=$3 output status
  output=$("$here/layers.sh" "$folder" 2>&1)
  status=$?
  if ((status != 1)); then
    echo "FAIL $name: exit status $status, where 1 was expected"
    failed=1
  fi
  if [[ "$output" != "$expected" ]]; then
    echo "FAIL $name: the output differs (- expected, + printed)"
    diff <(printf '%s\n' "$expected") <(printf '%s\n' "$output")
    failed=1
  fi
}

check "a missing folder" "$empty/missing" \
  "layers: $empty/missing is not a folder, so there is nothing to check"
check "a folder without sources" "$empty" \
  "layers: $empty holds no .cpp or .h file, so there is nothing to check"
check "a tree that breaks the rules" "$here/layers_fixtures/bad/src" \
  "$(cat "$here/layers_fixtures/bad/expected.txt")"

if ((failed)); then
  exit 1
fi
echo "layers_test: tests/layers.sh fails on a missing folder, an empty one and a tree that breaks its rules"

#!/usr/bin/env bash
# Peak memory of a one-shot upload (-op UP) against the local stand-in service.
#
# Runs the agent twice, side by side against the same service: once with a tiny result file
# (the baseline: what the process costs without a payload) and once with a large one. Prints
# both peak resident set sizes and the large run's figures as ratios to the file's size.
#
#   bench/upload_memory.sh [SIZE_MIB]      (default 256)
set -euo pipefail

size_mib=${1:-256}
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/demo/standin.sh"
agent=$root/build/dravelAgent
standin=$root/build/quillmoor-standin
for program in "$agent" "$standin" /usr/bin/time; do
  [ -x "$program" ] || { echo "missing $program (run make build; apt-get install time)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'stop_standin; rm -rf "$work"' EXIT

# A well-formed JUnit file of exactly SIZE bytes: one suite of identical test cases, padded.
make_junit() {
  local path=$1 size=$2
  local head='<?xml version="1.0" encoding="UTF-8"?>'$'\n''<testsuite name="bench">'$'\n'
  local tail='</testsuite>'$'\n'
  local line='  <testcase classname="bench.Case" name="passes"/>'$'\n'
  local room=$((size - ${#head} - ${#tail}))
  local count=$((room / ${#line}))
  local pad=$((room - count * ${#line}))
  {
    printf '%s' "$head"
    (set +o pipefail; yes "${line%$'\n'}" | head -n "$count")
    head -c "$pad" /dev/zero | tr '\0' ' '
    printf '%s' "$tail"
  } > "$path"
}

big_bytes=$((size_mib * 1024 * 1024))
make_junit "$work/small.xml" 4096
make_junit "$work/big.xml" "$big_bytes"

start_standin "$standin" "$work" bench
peak_kib() {
  /usr/bin/time -f '%M' -o "$work/time.txt" \
    "$agent" -mode X -u bench -p "$password" -o acme -pr bench -r memory -file "$1" > "$work/agent.out"
  cat "$work/time.txt"
}

small_kib=$(peak_kib "$work/small.xml")
big_kib=$(peak_kib "$work/big.xml")
file_kib=$((big_bytes / 1024))

echo "file size:                 $file_kib KiB ($size_mib MiB)"
echo "peak RSS, 4 KiB file:      $small_kib KiB (baseline)"
echo "peak RSS, $size_mib MiB file:   $big_kib KiB"
awk -v big="$big_kib" -v small="$small_kib" -v file="$file_kib" 'BEGIN {
  printf "peak RSS / file size:      %.3f\n", big / file
  printf "(peak - baseline) / size:  %.3f\n", (big - small) / file
}'

#!/usr/bin/env bash
# make bench: whole-process benchmarks of the agent, each beside its baseline in the same run,
# against the benchmarks' own discard sink (bench_sink). Writes the medians and ratios, with the
# machine and the date, to bench/RESULTS.md (or RESULTS, when set) and prints them.
#
# Settings (environment): AGENT (default build/dravelAgent), ROUNDS (one-shot rounds, 7),
# WATCH_ROUNDS (3), WATCH_FILES (100), IDLE_SECONDS (60), START_RUNS (30), RESULTS.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
agent=${AGENT:-$root/build/dravelAgent}
sink=$root/build/bench/bench_sink
measure=$root/build/bench/bench_measure
rounds=${ROUNDS:-7}
watch_rounds=${WATCH_ROUNDS:-3}
watch_files=${WATCH_FILES:-100}
idle_seconds=${IDLE_SECONDS:-60}
start_runs=${START_RUNS:-30}
results=${RESULTS:-$root/bench/RESULTS.md}
for program in "$agent" "$sink" "$measure" curl inotifywait; do
  command -v "$program" > /dev/null || { echo "missing $program (make deps build)" >&2; exit 1; }
done

# A freshly linked binary's pages are still dirty in the page cache and would count as the
# agent's private memory.
sync "$agent"
work=$(mktemp -d)
sink_pid=
agent_pid=
loop_pid=
cleanup() {
  set +e
  for pid in $agent_pid $loop_pid $sink_pid; do
    kill "$pid" 2> /dev/null && wait "$pid" 2> /dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT
began=$SECONDS

say() { printf '%s\n' "$*" >&2; }

# Median of the numbers on standard input.
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# Column N of a file of measure lines, as a median.
column_median() { awk -v n="$2" '{ print $n }' "$1" | median; }
# Column sum of user and system time, as a median.
cpu_median() { awk '{ print $2 + $3 }' "$1" | median; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "n/a"; else printf "%.2f", a / b }'; }
ms() { awk -v s="$1" 'BEGIN { printf "%.1f", s * 1000 }'; }
verdict() { awk -v v="$1" -v goal="$2" 'BEGIN { print (v + 0 <= goal + 0) ? "met" : "missed" }'; }

# --- the sink and the endpoints ---------------------------------------------------------------
"$sink" > "$work/sink.log" 2>&1 &
sink_pid=$!
for _ in $(seq 1 200); do
  grep -q '^port ' "$work/sink.log" 2> /dev/null && break
  sleep 0.02
done
port=$(sed -n 's/^port //p' "$work/sink.log")
[ -n "$port" ] || { echo "the sink did not start" >&2; exit 1; }
base="http://127.0.0.1:$port"
export KEYCLOAK_TOKEN_URL="$base/realms/bench/protocol/openid-connect/token"
export API_BASE_URL="$base/api" QUILLMOOR_API_URL="$base/api"
export BENCH_USER=bench BENCH_PASSWORD=bench-password
sink_count() { grep -c "^$1\$" "$work/sink.log" || true; }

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

# --- one-shot uploads ---------------------------------------------------------------------------
sizes=(1 64 256)
for size in "${sizes[@]}"; do
  make_junit "$work/upload-$size.xml" $((size << 20))
done
one_shot() {
  "$measure" -l "$work/run.log" -- "$agent" -mode X -u "$BENCH_USER" -p "$BENCH_PASSWORD" \
    -o acme -pr bench -r bench -file "$1"
}
baseline() { "$measure" -l "$work/run.log" -- "$root/bench/curl_upload.sh" "$1"; }
check_status() {
  local line=$1 what=$2
  [ "$(awk '{ print $5 }' <<< "$line")" = 0 ] || { say "$what failed:"; cat "$work/run.log" >&2; exit 1; }
}
say "one-shot uploads: $rounds rounds of 1, 64 and 256 MiB, agent and curl in turn"
for size in "${sizes[@]}"; do
  file=$work/upload-$size.xml
  one_shot "$file" > /dev/null  # the file into the page cache, the programs' pages too
  baseline "$file" > /dev/null
  for _ in $(seq 1 "$rounds"); do
    line=$(one_shot "$file"); check_status "$line" "agent, $size MiB"
    echo "$line" >> "$work/agent-$size"
    line=$(baseline "$file"); check_status "$line" "curl, $size MiB"
    echo "$line" >> "$work/curl-$size"
  done
done

# --- the watch mode -------------------------------------------------------------------------------
# Files are staged beside the folders and renamed into them all at once, so both sides see
# finished files and the same events.
stage() {
  mkdir -p "$work/stage"
  for i in $(seq -w 1 "$watch_files"); do
    cp "$work/small.xml" "$work/stage/result-$1-$i.xml"
  done
}
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
make_junit "$work/small.xml" 4096
mkdir -p "$work/agent-home" "$work/agent-folder" "$work/loop-folder"
say "watch mode: $watch_rounds rounds of $watch_files files, agent and inotifywait+curl loop"
(
  cd "$work/agent-home"
  exec env WATCHED_FOLDER="$work/agent-folder" "$agent" \
    <<< $'bench\nbench-password\nacme\nbench\nbench\n' > "$work/agent.out" 2> "$work/agent.err"
) &
agent_pid=$!
for _ in $(seq 1 500); do
  grep -qs '^inotify wd:' /proc/"$agent_pid"/fdinfo/* && break
  sleep 0.02
done
grep -qs '^inotify wd:' /proc/"$agent_pid"/fdinfo/* || { say "the agent did not start watching"; cat "$work/agent.err" >&2; exit 1; }
ticks=$(getconf CLK_TCK)
# Waits until the sink has answered TARGET processing requests, while PID runs, for at most
# five seconds a file.
wait_for_processed() {
  local target=$1 pid=$2 deadline=$((SECONDS + 5 * watch_files))
  while [ "$(sink_count process)" -lt "$target" ]; do
    kill -0 "$pid" 2> /dev/null || [ "$(sink_count process)" -ge "$target" ] ||
      { say "the client under test ended early"; exit 1; }
    [ "$SECONDS" -lt "$deadline" ] || { say "files were not all handled in time"; exit 1; }
    sleep 0.01
  done
}
for round in $(seq 1 "$watch_rounds"); do
  stage "a$round"
  processed=$(sink_count process)
  accepted=$(sink_count accept)
  cpu_before=$(cpu_ticks "$agent_pid")
  start=$EPOCHREALTIME
  mv "$work/stage/"* "$work/agent-folder/"
  wait_for_processed $((processed + watch_files)) "$agent_pid"
  end=$EPOCHREALTIME
  cpu_after=$(cpu_ticks "$agent_pid")
  awk -v s="$start" -v e="$end" -v n="$watch_files" -v c=$((cpu_after - cpu_before)) -v t="$ticks" \
    -v a=$(($(sink_count accept) - accepted)) \
    'BEGIN { printf "%.6f %.6f %.4f\n", (e - s) / n - 0.5, c / t / n, a / n }' >> "$work/agent-watch"

  stage "l$round"
  processed=$(sink_count process)
  accepted=$(sink_count accept)
  rm -f "$work/loop.log"  # the last round's says it watches too
  "$measure" -l "$work/loop.log" -- "$root/bench/watch_loop.sh" "$work/loop-folder" "$watch_files" \
    > "$work/loop.measure" &
  loop_pid=$!
  for _ in $(seq 1 500); do
    grep -qs 'Watches established' "$work/loop.log" && break
    sleep 0.01
  done
  grep -qs 'Watches established' "$work/loop.log" || { say "the loop did not start watching"; exit 1; }
  start=$EPOCHREALTIME
  mv "$work/stage/"* "$work/loop-folder/"
  wait_for_processed $((processed + watch_files)) "$loop_pid"
  wait "$loop_pid"
  end=$EPOCHREALTIME
  loop_pid=
  read -r _ user system _ _ < "$work/loop.measure"
  awk -v s="$start" -v e="$end" -v n="$watch_files" -v u="$user" -v y="$system" \
    -v a=$(($(sink_count accept) - accepted)) \
    'BEGIN { printf "%.6f %.6f %.4f\n", (e - s) / n, (u + y) / n, a / n }' >> "$work/loop-watch"
done

# --- the idle watch mode --------------------------------------------------------------------------
switches() {
  cat /proc/"$1"/task/*/status | awk '/^(non)?voluntary_ctxt_switches/ { n += $2 } END { print n }'
}
say "idle watch mode: $idle_seconds s"
switches_before=$(switches "$agent_pid")
idle_cpu_before=$(cpu_ticks "$agent_pid")
sleep "$idle_seconds"
idle_switches=$(($(switches "$agent_pid") - switches_before))
idle_cpu=$(($(cpu_ticks "$agent_pid") - idle_cpu_before))
threads=$(ls /proc/"$agent_pid"/task | wc -l)
rss_kib=$(awk '/^VmRSS:/ { print $2 }' /proc/"$agent_pid"/status)
private_kib=$(awk '/^Private_(Clean|Dirty):/ { n += $2 } END { print n }' /proc/"$agent_pid"/smaps_rollup)
private_dirty_kib=$(awk '/^Private_Dirty:/ { print $2 }' /proc/"$agent_pid"/smaps_rollup)
kill "$agent_pid" && wait "$agent_pid" 2> /dev/null || true
agent_pid=

# --- start-up -------------------------------------------------------------------------------------
say "start-up: $start_runs runs each"
for _ in $(seq 1 "$start_runs"); do
  "$measure" -- "$agent" help >> "$work/start-agent"
  "$measure" -- /bin/true >> "$work/start-true"
  "$measure" -- curl --version >> "$work/start-curl"
done

# --- the report -----------------------------------------------------------------------------------
upload_rows=""
for size in "${sizes[@]}"; do
  agent_wall=$(column_median "$work/agent-$size" 1)
  curl_wall=$(column_median "$work/curl-$size" 1)
  agent_cpu=$(cpu_median "$work/agent-$size")
  curl_cpu=$(cpu_median "$work/curl-$size")
  wall_ratio=$(ratio "$agent_wall" "$curl_wall")
  upload_rows+="| $size MiB | $(ms "$agent_wall") | $(ms "$curl_wall") | $wall_ratio | $(ms "$agent_cpu") | $(ms "$curl_cpu") | $(ratio "$agent_cpu" "$curl_cpu") | ≤ 0.80 | $(verdict "$wall_ratio" 0.8) |"$'\n'
done
peak_kib=$(column_median "$work/agent-256" 4)
file_kib=$((256 << 10))
peak_ratio=$(ratio "$peak_kib" "$file_kib")
peak_over_mib=$(awk -v p="$peak_kib" -v f="$file_kib" 'BEGIN { printf "%.1f", (p - f) / 1024 }')

agent_file_wall=$(column_median "$work/agent-watch" 1)
agent_file_cpu=$(column_median "$work/agent-watch" 2)
agent_file_conn=$(column_median "$work/agent-watch" 3)
loop_file_wall=$(column_median "$work/loop-watch" 1)
loop_file_cpu=$(column_median "$work/loop-watch" 2)
loop_file_conn=$(column_median "$work/loop-watch" 3)
watch_wall_ratio=$(ratio "$agent_file_wall" "$loop_file_wall")
watch_cpu_ratio=$(ratio "$agent_file_cpu" "$loop_file_cpu")

start_agent=$(column_median "$work/start-agent" 1)
start_true=$(column_median "$work/start-true" 1)
start_curl=$(column_median "$work/start-curl" 1)

cpu_model=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
memory_gib=$(awk '/^MemTotal:/ { printf "%.1f", $2 / 1048576 }' /proc/meminfo)
thp=$(cat /sys/kernel/mm/transparent_hugepage/enabled 2> /dev/null || echo unknown)
os=$(. /etc/os-release 2> /dev/null && echo "$PRETTY_NAME")

cat > "$results" << EOF
# Benchmark results

Written by \`make bench\` (\`bench/run.sh\`) on $(date -u '+%Y-%m-%d %H:%M UTC'), in $((SECONDS - began)) s.

Machine: $(nproc) × $cpu_model, $memory_gib GiB, $os, Linux $(uname -r), transparent huge
pages \`$thp\`; $(curl --version | head -n1 | cut -d' ' -f1-3).

Every figure is a median. Agent and baseline run in turn in the same run, against the same
discard sink (\`bench/discard_sink.cpp\`, on 127.0.0.1): it answers each request at once and
throws the bodies away, so the figures are the clients' own. CPU time is user plus system time
of the whole process tree (the baseline's shell and every curl it starts included).

## One-shot upload (\`-op UP\`) against curl

The agent gets a token, uploads a JUnit file and has it processed. The baseline,
\`bench/curl_upload.sh\`, makes the same three requests with curl. $rounds rounds per size,
after one warm-up run of each.

| file | agent wall ms | curl wall ms | wall ratio | agent CPU ms | curl CPU ms | CPU ratio | goal (wall) | |
|---|---|---|---|---|---|---|---|---|
$upload_rows
## Peak memory of the 256 MiB upload

| figure | value | goal | |
|---|---|---|---|
| peak resident memory | $peak_kib KiB | | |
| peak / file size | $peak_ratio | | |
| peak − file size | $peak_over_mib MiB | ≤ 16 MiB | $(verdict "$peak_over_mib" 16) |

## Watch mode, per file, beyond the fixed 500 ms wait

$watch_files finished files renamed into the watched folder at once, $watch_rounds rounds. The agent was
signed in through its prompts before; its wall time per file is the time until the last
processing request was answered, divided by the files, less the 500 ms that the agent waits for
each file. The baseline, \`bench/watch_loop.sh\`, is the loop a user would write instead:
\`inotifywait -m\` and three curl calls per file, without any wait. Connections are those the sink
accepted while the files were handled.

| figure | agent | loop | ratio | goal | |
|---|---|---|---|---|---|
| wall time per file | $(ms "$agent_file_wall") ms | $(ms "$loop_file_wall") ms | $watch_wall_ratio | ≤ 0.50 | $(verdict "$watch_wall_ratio" 0.5) |
| CPU time per file | $(ms "$agent_file_cpu") ms | $(ms "$loop_file_cpu") ms | $watch_cpu_ratio | ≤ 0.50 | $(verdict "$watch_cpu_ratio" 0.5) |
| connections per file | $agent_file_conn | $loop_file_conn | | 0 after the first file | $(verdict "$agent_file_conn" 0.01) |

## Idle watch mode over $idle_seconds s

The same agent, after the rounds above, with nothing arriving.

| figure | value | goal | |
|---|---|---|---|
| context switches (all $threads threads) | $idle_switches | 0 | $(verdict "$idle_switches" 0) |
| CPU time | $((idle_cpu * 1000 / ticks)) ms | | |
| resident memory (VmRSS) | $rss_kib KiB | | |
| private memory: written pages no other process shares (Private_Dirty) | $private_dirty_kib KiB | < 4096 KiB | $(verdict "$private_dirty_kib" 4095) |
| Private_Clean + Private_Dirty | $private_kib KiB | | |

Private_Clean counts unwritten pages of files (the program's and its libraries' code) that no
other process maps at that moment; they are page cache that the kernel drops and reads again
at will, and shared with any process that maps the same libraries, so the goal is held against
the private dirty pages.

## Start-up

Wall time of one run, $start_runs runs each.

| command | wall ms |
|---|---|
| \`dravelAgent help\` | $(ms "$start_agent") |
| \`/bin/true\` | $(ms "$start_true") |
| \`curl --version\` | $(ms "$start_curl") |
EOF
cat "$results"

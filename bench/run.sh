#!/usr/bin/env bash
# make bench: whole-process benchmarks of the agent, each beside its baseline in the same run,
# against the benchmarks' own discard sink (bench_sink), on loopback and, for the per-file cost
# on a distant network, over TLS behind a relay that delays every byte (bench_relay). Writes
# every figure, with the commit measured, the machine and its load, to bench/RESULTS.md (or
# RESULTS, when set) and prints them.
#
# Settings (environment): AGENT (default build/dravelAgent), PAIRS (one-shot pairs of the agent
# and each baseline per size, 7), UPLOAD_SIZES (one-shot file sizes in KiB, "50 1024 65536 262144
# 2097152"), WATCH_ROUNDS (3), WATCH_FILES (100), TLS_ROUNDS (3), TLS_FILES (30), RTT_MS (20),
# IDLE_SECONDS (60), START_RUNS (30), BENCH_CPUS (a taskset list such as 11-14: every program of
# the run, sink and clients alike, is kept to those cores; default none), RESULTS.
set -euo pipefail

# On a machine that other work shares, cores of its own keep the runs from moving about; the
# clients and the sink share them, as they would share one machine.
if [ -n "${BENCH_CPUS:-}" ] && [ -z "${BENCH_PINNED:-}" ]; then
  BENCH_PINNED=1 exec taskset -c "$BENCH_CPUS" "$0" "$@"
fi

root=$(cd "$(dirname "$0")/.." && pwd)
agent=${AGENT:-$root/build/dravelAgent}
sink=$root/build/bench/bench_sink
measure=$root/build/bench/bench_measure
relay=$root/build/bench/bench_relay
pairs=${PAIRS:-7}
read -r -a sizes <<< "${UPLOAD_SIZES:-50 1024 65536 262144 2097152}"
watch_rounds=${WATCH_ROUNDS:-3}
watch_files=${WATCH_FILES:-100}
tls_rounds=${TLS_ROUNDS:-3}
tls_files=${TLS_FILES:-30}
rtt_ms=${RTT_MS:-20}
idle_seconds=${IDLE_SECONDS:-60}
start_runs=${START_RUNS:-30}
results=${RESULTS:-$root/bench/RESULTS.md}
for program in "$agent" "$sink" "$measure" "$relay" curl inotifywait openssl; do
  command -v "$program" > /dev/null || { echo "missing $program (make deps build)" >&2; exit 1; }
done
[ "$watch_files" -ge 2 ] && [ "$tls_files" -ge 2 ] || { echo "a round needs two files or more" >&2; exit 1; }
[ "$pairs" -ge 1 ] && [ "${#sizes[@]}" -ge 1 ] || { echo "the one-shot uploads need a size and a pair" >&2; exit 1; }

# What is measured: the commit, and whether the tree differed from it (this file's output aside).
if commit=$(git -C "$root" rev-parse --short=12 HEAD 2> /dev/null); then
  commit_subject=$(git -C "$root" log -1 --format=%s)
  if [ -n "$(git -C "$root" status --porcelain --untracked-files=no -- . ':(exclude)bench/RESULTS.md')" ]; then
    commit="$commit, with uncommitted changes"
  fi
else
  commit="unknown (not a git checkout)" commit_subject=""
fi
load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)

# A freshly linked binary's pages are still dirty in the page cache and would count as the
# agent's private memory.
sync "$agent"
work=$(mktemp -d)
pids=()
cleanup() {
  set +e
  for pid in "${pids[@]}"; do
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
# Minimum, median and maximum of the numbers on standard input, as "MIN MEDIAN MAX".
spread() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) { print "nan nan nan"; exit }
  m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print v[1], m, v[NR] }'; }
# Column N of a file of measure lines, as its largest value.
column_max() { awk -v n="$2" 'NR == 1 || $n > m { m = $n } END { print m + 0 }' "$1"; }
# Column sum of user and system time, as a median.
cpu_median() { awk '{ print $2 + $3 }' "$1" | median; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "n/a"; else printf "%.2f", a / b }'; }
ms() { awk -v s="$1" 'BEGIN { printf "%.1f", s * 1000 }'; }
round_trips() { awk -v s="$1" -v r="$rtt_ms" 'BEGIN { printf "%.2f", s * 1000 / r }'; }
two() { awk -v v="$1" 'BEGIN { printf "%.2f", v }'; }
verdict() { awk -v v="$1" -v goal="$2" 'BEGIN { print (v + 0 <= goal + 0) ? "met" : "missed" }'; }
both() { [ "$1" = met ] && [ "$2" = met ] && echo met || echo missed; }
at_least() { awk -v v="$1" -v goal="$2" 'BEGIN { print (v + 0 >= goal + 0) ? "met" : "missed" }'; }

# Starts a server that prints "port N" first; sets `started_pid` and `started_port`.
start_server() {
  local log=$1
  shift
  "$@" > "$log" 2>&1 &
  started_pid=$!
  pids+=("$started_pid")
  for _ in $(seq 1 250); do
    grep -q '^port ' "$log" 2> /dev/null && break
    sleep 0.02
  done
  started_port=$(sed -n 's/^port //p' "$log")
  [ -n "$started_port" ] || { say "$1 did not start:"; cat "$log" >&2; exit 1; }
}

# Lines of a sink log whose first word is WORD.
sink_count() { awk -v w="$2" '$1 == w { n++ } END { print n + 0 }' "$1"; }
# Lines of a sink log after its first FROM lines that read WORD and come after the first
# "process" among them: what the files after the first one of a round cost. The sink writes
# "process" before it answers, so nothing of the next file comes before it.
after_first_file() {
  tail -n +"$(($2 + 1))" "$1" | awk -v w="$3" '$1 == "process" { p = 1; next } p && $1 == w { n++ } END { print n + 0 }'
}
# The time each file after the first took, less SETTLE seconds, one a line: the time between
# the processing requests of two files in turn, as the sink saw them arrive (after line FROM of
# its LOG). Files are handled one after another, so that is the whole of one file's cost.
file_intervals() {
  tail -n +"$(($2 + 1))" "$1" | awk -v settle="$3" '$1 == "process" { if (n++) printf "%.6f\n", $2 - last - settle; last = $2 }'
}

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

# --- the sink on loopback ---------------------------------------------------------------------
start_server "$work/sink.log" "$sink"
base="http://127.0.0.1:$started_port"
# Points the agent and the baselines at the service and identity server at BASE.
use_endpoints() {
  export KEYCLOAK_TOKEN_URL="$1/realms/bench/protocol/openid-connect/token"
  export API_BASE_URL="$1/api" QUILLMOOR_API_URL="$1/api"
}
use_endpoints "$base"
export BENCH_USER=bench BENCH_PASSWORD=bench-password

# --- one-shot uploads ---------------------------------------------------------------------------
# Sizes in KiB: a usual JUnit report, then ever larger ones. A size is left out when the machine
# has not three times its memory available: the file in the page cache and the agent's body.
size_name() {
  if [ "$1" -lt 1024 ]; then echo "$1 KiB"
  elif [ "$1" -lt 1048576 ]; then echo "$(($1 >> 10)) MiB"
  else echo "$(($1 >> 20)) GiB"; fi
}
available_kib=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
kept=() left_out=""
for size in "${sizes[@]}"; do
  if [ $((size * 3)) -le "$available_kib" ]; then
    kept+=("$size")
  else
    left_out+="${left_out:+, }$(size_name "$size")"
  fi
done
[ "${#kept[@]}" -ge 1 ] || { say "no upload size fits in the memory available ($available_kib KiB)"; exit 1; }
sizes=("${kept[@]}")
size_list=$(for size in "${sizes[@]}"; do size_name "$size"; done | paste -sd, - | sed 's/,/, /g')
for size in "${sizes[@]}"; do
  make_junit "$work/upload-$size.xml" $((size << 10))
done
one_shot() {
  "$measure" -l "$work/run.log" -- "$agent" -mode X -u "$BENCH_USER" -p "$BENCH_PASSWORD" \
    -o acme -pr bench -r bench -file "$1"
}
script_baseline() { "$measure" -l "$work/run.log" -- "$root/bench/curl_upload.sh" "$1"; }
# The upload alone, as one curl call with a token at hand: the least a client can do.
curl_baseline() {
  local name=${1##*/}
  "$measure" -l "$work/run.log" -- curl -sS --fail -o /dev/null -H "Authorization: Bearer bench-token" \
    -F "orchestratorPayload={\"filesMap\":{\"$name\":{\"fileType\":\"JUnit\"}},\"importSource\":\"AGENT\",\"runId\":\"\"}" \
    -F "file=@$1;type=application/octet-stream" "$API_BASE_URL/orgs/acme/projects/bench/repos/bench/files/upload"
}
check_status() {
  local line=$1 what=$2
  [ "$(awk '{ print $5 }' <<< "$line")" = 0 ] || { say "$what failed:"; cat "$work/run.log" >&2; exit 1; }
}
# One pair: the agent, then BASELINE (curl or script) right after it, each line appended to its
# file; the ratio of their wall times to SIZE.BASELINE.ratio.
run_pair() {
  local size=$1 baseline=$2 file=$work/upload-$1.xml agent_line baseline_line
  agent_line=$(one_shot "$file"); check_status "$agent_line" "agent, $(size_name "$size")"
  if [ "$baseline" = curl ]; then
    baseline_line=$(curl_baseline "$file"); check_status "$baseline_line" "curl -F, $(size_name "$size")"
  else
    baseline_line=$(script_baseline "$file"); check_status "$baseline_line" "curl script, $(size_name "$size")"
  fi
  echo "$agent_line" >> "$work/agent-$size"
  echo "$baseline_line" >> "$work/$baseline-$size"
  awk -v a="$agent_line" -v b="$baseline_line" 'BEGIN { split(a, x, " "); split(b, y, " "); printf "%.6f\n", x[1] / y[1] }' \
    >> "$work/$size.$baseline.ratio"
}
say "one-shot uploads: $pairs pairs of the agent and each baseline for $size_list; in turn: the agent, curl -F, the agent, the curl script"
for size in "${sizes[@]}"; do
  file=$work/upload-$size.xml
  # The file into the page cache, the programs' pages too.
  one_shot "$file" > /dev/null
  script_baseline "$file" > /dev/null
  curl_baseline "$file" > /dev/null
  for _ in $(seq 1 "$pairs"); do
    run_pair "$size" curl
    run_pair "$size" script
  done
done

# --- the watch mode -------------------------------------------------------------------------------
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
ticks=$(getconf CLK_TCK)
make_junit "$work/small.xml" 4096
make_junit "$work/report.xml" $((50 << 10))

# Files are staged beside the folders and renamed into them all at once, so both sides see
# finished files and the same events.
stage() {
  local label=$1 count=$2 template=$3
  mkdir -p "$work/stage"
  for i in $(seq -w 1 "$count"); do
    cp "$template" "$work/stage/result-$label-$i.xml"
  done
}

# Starts the agent in the watch mode on FOLDER, signed in through its prompts, and waits until
# it watches; sets `started_pid`.
start_watching_agent() {
  local name=$1 folder=$2
  mkdir -p "$work/$name-home" "$folder"
  (
    cd "$work/$name-home"
    exec env WATCHED_FOLDER="$folder" "$agent" \
      <<< $'bench\nbench-password\nacme\nbench\nbench\n' > "$work/$name.out" 2> "$work/$name.err"
  ) &
  started_pid=$!
  pids+=("$started_pid")
  for _ in $(seq 1 500); do
    grep -qs '^inotify wd:' /proc/"$started_pid"/fdinfo/* && break
    sleep 0.02
  done
  grep -qs '^inotify wd:' /proc/"$started_pid"/fdinfo/* ||
    { say "the agent did not start watching"; cat "$work/$name.err" >&2; exit 1; }
}

# Waits until COUNT lines of the agent's OUTPUT say a file was handled to its end, while PID
# runs, for at most five seconds a file of the round (FILES). It looks seldom: the clients
# measured share the cores with it, and the wall times come from the sink's own clock.
wait_for_uploads() {
  local count=$1 pid=$2 output=$3 files=$4 deadline=$((SECONDS + 5 * $4))
  while [ "$(grep -c '✅ Upload completed!' "$output" || true)" -lt "$count" ]; do
    kill -0 "$pid" 2> /dev/null || { say "the agent ended early"; exit 1; }
    [ "$SECONDS" -lt "$deadline" ] || { say "files were not all handled in time"; exit 1; }
    sleep 0.2
  done
}

# Waits until the sink of LOG has answered TARGET processing requests, while PID runs, for at
# most five seconds a file of the round (FILES); as seldom.
wait_for_processed() {
  local log=$1 target=$2 pid=$3 deadline=$((SECONDS + 5 * $4))
  while [ "$(sink_count "$log" process)" -lt "$target" ]; do
    kill -0 "$pid" 2> /dev/null || [ "$(sink_count "$log" process)" -ge "$target" ] ||
      { say "the client under test ended early"; exit 1; }
    [ "$SECONDS" -lt "$deadline" ] || { say "files were not all handled in time"; exit 1; }
    sleep 0.2
  done
}

# One round of the agent: FILES copies of TEMPLATE renamed into FOLDER at once. Appends to
# RESULT "CPU CONNECTIONS HANDSHAKES", each per file: CPU time, and what the files after the
# first cost the sink of LOG; and to RESULT.files the wall time of each file after the first,
# beyond the 500 ms that the agent waits for each file.
agent_round() {
  local label=$1 pid=$2 output=$3 folder=$4 log=$5 files=$6 template=$7 result=$8
  stage "$label" "$files" "$template"
  local lines handled cpu_before cpu_after
  lines=$(wc -l < "$log")
  handled=$(grep -c '✅ Upload completed!' "$output" || true)
  cpu_before=$(cpu_ticks "$pid")
  mv "$work/stage/"* "$folder/"
  wait_for_uploads $((handled + files)) "$pid" "$output" "$files"
  cpu_after=$(cpu_ticks "$pid")
  awk -v n="$files" -v c=$((cpu_after - cpu_before)) -v t="$ticks" \
    -v a="$(after_first_file "$log" "$lines" accept)" -v h="$(after_first_file "$log" "$lines" handshake)" \
    'BEGIN { printf "%.6f %.4f %.4f\n", c / t / n, a / (n - 1), h / (n - 1) }' >> "$result"
  file_intervals "$log" "$lines" 0.5 >> "$result.files"
}

# The same for the inotifywait and curl loop, started for the round and ended by it; its wall
# time per file has no wait to take off.
loop_round() {
  local label=$1 folder=$2 log=$3 files=$4 template=$5 result=$6
  stage "$label" "$files" "$template"
  local lines processed loop_pid
  mkdir -p "$folder"
  lines=$(wc -l < "$log")
  processed=$(sink_count "$log" process)
  rm -f "$work/loop.log"  # the last round's says it watches too
  "$measure" -l "$work/loop.log" -- "$root/bench/watch_loop.sh" "$folder" "$files" > "$work/loop.measure" &
  loop_pid=$!
  pids+=("$loop_pid")
  for _ in $(seq 1 500); do
    grep -qs 'Watches established' "$work/loop.log" && break
    sleep 0.01
  done
  grep -qs 'Watches established' "$work/loop.log" || { say "the loop did not start watching"; exit 1; }
  mv "$work/stage/"* "$folder/"
  wait_for_processed "$log" $((processed + files)) "$loop_pid" "$files"
  wait "$loop_pid"
  local user system
  read -r _ user system _ _ < "$work/loop.measure"
  awk -v n="$files" -v u="$user" -v y="$system" \
    -v a="$(after_first_file "$log" "$lines" accept)" -v h="$(after_first_file "$log" "$lines" handshake)" \
    'BEGIN { printf "%.6f %.4f %.4f\n", (u + y) / n, a / (n - 1), h / (n - 1) }' >> "$result"
  file_intervals "$log" "$lines" 0 >> "$result.files"
}

say "watch mode on loopback: $watch_rounds rounds of $watch_files files of 4 KiB, the agent and the inotifywait+curl loop"
start_watching_agent agent "$work/agent-folder"
agent_pid=$started_pid
for round in $(seq 1 "$watch_rounds"); do
  agent_round "a$round" "$agent_pid" "$work/agent.out" "$work/agent-folder" "$work/sink.log" \
    "$watch_files" "$work/small.xml" "$work/agent-watch"
  loop_round "l$round" "$work/loop-folder" "$work/sink.log" "$watch_files" "$work/small.xml" \
    "$work/loop-watch"
done

# --- the watch mode over TLS with a round-trip time ------------------------------------------------
say "watch mode over TLS, $rtt_ms ms round trip: $tls_rounds rounds of $tls_files files of 50 KiB"
# A throwaway certificate for 127.0.0.1, trusted through SSL_CERT_FILE by the agent and through
# CURL_CA_BUNDLE by curl.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj /CN=127.0.0.1 -addext 'subjectAltName=IP:127.0.0.1,DNS:localhost' \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2> "$work/openssl.log" ||
  { cat "$work/openssl.log" >&2; exit 1; }
start_server "$work/tls-sink.log" "$sink" --tls "$work/cert.pem" "$work/key.pem"
start_server "$work/relay.log" "$relay" "$started_port" $((rtt_ms / 2))
use_endpoints "https://127.0.0.1:$started_port"
export SSL_CERT_FILE="$work/cert.pem" CURL_CA_BUNDLE="$work/cert.pem"
start_watching_agent tls-agent "$work/tls-agent-folder"
tls_agent_pid=$started_pid
for round in $(seq 1 "$tls_rounds"); do
  agent_round "ta$round" "$tls_agent_pid" "$work/tls-agent.out" "$work/tls-agent-folder" \
    "$work/tls-sink.log" "$tls_files" "$work/report.xml" "$work/tls-agent-watch"
  loop_round "tl$round" "$work/tls-loop-folder" "$work/tls-sink.log" "$tls_files" \
    "$work/report.xml" "$work/tls-loop-watch"
done
kill "$tls_agent_pid" && wait "$tls_agent_pid" 2> /dev/null || true
unset SSL_CERT_FILE CURL_CA_BUNDLE
use_endpoints "$base"

# --- the idle watch mode ----------------------------------------------------------------------------
# Beside the agent, the loop sits idle over a folder of its own, as its baseline.
tree() {
  ps -e -o pid=,ppid= | awk -v root="$1" '{ parent[$1] = $2 } END {
    print root; n = 1; list[1] = root
    for (i = 1; i <= n; i++) for (p in parent) if (parent[p] == list[i]) { list[++n] = p; print p } }'
}
switches() {
  local pid
  for pid in $1; do cat /proc/"$pid"/task/*/status; done |
    awk '/^(non)?voluntary_ctxt_switches/ { n += $2 } END { print n + 0 }'
}
tree_ticks() {
  local pid n=0
  for pid in $1; do n=$((n + $(cpu_ticks "$pid"))); done
  echo "$n"
}
tree_rollup() {
  local pid
  for pid in $1; do cat /proc/"$pid"/smaps_rollup; done | awk -v f="$2" '$1 ~ f { n += $2 } END { print n + 0 }'
}
tree_threads() {
  local pid n=0
  for pid in $1; do n=$((n + $(ls /proc/"$pid"/task | wc -l))); done
  echo "$n"
}
say "idle watch mode: $idle_seconds s, the agent and the loop side by side"
mkdir -p "$work/idle-folder"
rm -f "$work/loop.log"
"$root/bench/watch_loop.sh" "$work/idle-folder" 0 > /dev/null 2> "$work/loop.log" &
idle_loop_pid=$!
pids+=("$idle_loop_pid")
for _ in $(seq 1 500); do
  grep -qs 'Watches established' "$work/loop.log" && break
  sleep 0.01
done
idle_loop=$(tree "$idle_loop_pid" | tr '\n' ' ')
switches_before=$(switches "$agent_pid")
loop_switches_before=$(switches "$idle_loop")
idle_cpu_before=$(cpu_ticks "$agent_pid")
loop_cpu_before=$(tree_ticks "$idle_loop")
sleep "$idle_seconds"
idle_switches=$(($(switches "$agent_pid") - switches_before))
loop_idle_switches=$(($(switches "$idle_loop") - loop_switches_before))
idle_cpu=$(($(cpu_ticks "$agent_pid") - idle_cpu_before))
loop_idle_cpu=$(($(tree_ticks "$idle_loop") - loop_cpu_before))
threads=$(tree_threads "$agent_pid")
loop_threads=$(tree_threads "$idle_loop")
rss_kib=$(tree_rollup "$agent_pid" '^Rss:')
loop_rss_kib=$(tree_rollup "$idle_loop" '^Rss:')
private_kib=$(tree_rollup "$agent_pid" '^Private_(Clean|Dirty):')
loop_private_kib=$(tree_rollup "$idle_loop" '^Private_(Clean|Dirty):')
private_dirty_kib=$(tree_rollup "$agent_pid" '^Private_Dirty:')
loop_private_dirty_kib=$(tree_rollup "$idle_loop" '^Private_Dirty:')
for pid in $idle_loop; do kill "$pid" 2> /dev/null || true; done
wait "$idle_loop_pid" 2> /dev/null || true
kill "$agent_pid" && wait "$agent_pid" 2> /dev/null || true

# --- start-up -------------------------------------------------------------------------------------
say "start-up: $start_runs runs each"
for _ in $(seq 1 "$start_runs"); do
  "$measure" -- "$agent" help >> "$work/start-agent"
  "$measure" -- /bin/true >> "$work/start-true"
  "$measure" -- curl --version >> "$work/start-curl"
done

# --- the report -----------------------------------------------------------------------------------
# Three numbers as "a · b · c", with FORMAT (two decimals, or milliseconds).
three() { awk -v f="${2:-}" -v v="$1" 'BEGIN { split(v, x, " "); for (i = 1; i <= 3; i++) {
  s = (f == "ms") ? sprintf("%.1f", x[i] * 1000) : sprintf("%.2f", x[i]); printf "%s%s", (i > 1 ? " · " : ""), s } }'; }
word() { awk -v i="$2" -v v="$1" 'BEGIN { split(v, x, " "); print x[i] }'; }
ratio_rows="" time_rows="" memory_rows=""
for size in "${sizes[@]}"; do
  curl_ratio=$(spread < "$work/$size.curl.ratio")
  script_ratio=$(spread < "$work/$size.script.ratio")
  curl_goal="" curl_verdict=""
  if [ "$size" -ge 65536 ]; then
    curl_goal="median ≤ 1.05, max ≤ 1.3"
    curl_verdict=$(both "$(verdict "$(word "$curl_ratio" 2)" 1.05)" "$(verdict "$(word "$curl_ratio" 3)" 1.3)")
  fi
  script_goal="" script_verdict=""
  if [ "$size" -le 262144 ]; then
    script_goal="median ≤ 0.80"
    script_verdict=$(verdict "$(word "$script_ratio" 2)" 0.8)
  fi
  ratio_rows+="| $(size_name "$size") | $(three "$curl_ratio") | $curl_goal | $curl_verdict | $(three "$script_ratio") | $script_goal | $script_verdict |"$'\n'
  agent_wall=$(awk '{ print $1 }' "$work/agent-$size" | spread)
  curl_wall=$(awk '{ print $1 }' "$work/curl-$size" | spread)
  script_wall=$(awk '{ print $1 }' "$work/script-$size" | spread)
  time_rows+="| $(size_name "$size") | $(three "$agent_wall" ms) | $(three "$curl_wall" ms) | $(three "$script_wall" ms) | $(ms "$(cpu_median "$work/agent-$size")") | $(ms "$(cpu_median "$work/curl-$size")") | $(ms "$(cpu_median "$work/script-$size")") |"$'\n'
  peak_kib=$(column_max "$work/agent-$size" 4)
  over_mib=$(awk -v p="$peak_kib" -v f="$size" 'BEGIN { printf "%.1f", (p - f) / 1024 }')
  memory_rows+="| $(size_name "$size") | $peak_kib KiB | $over_mib MiB | $(column_max "$work/curl-$size" 4) KiB | $(column_max "$work/script-$size" 4) KiB | agent ≤ 16 MiB | $(verdict "$over_mib" 16) |"$'\n'
done

agent_file_wall=$(column_median "$work/agent-watch.files" 1)
agent_file_cpu=$(column_median "$work/agent-watch" 1)
agent_file_conn=$(column_median "$work/agent-watch" 2)
loop_file_wall=$(column_median "$work/loop-watch.files" 1)
loop_file_cpu=$(column_median "$work/loop-watch" 1)
loop_file_conn=$(column_median "$work/loop-watch" 2)
watch_wall_ratio=$(ratio "$agent_file_wall" "$loop_file_wall")
watch_cpu_ratio=$(ratio "$agent_file_cpu" "$loop_file_cpu")

tls_agent_wall=$(column_median "$work/tls-agent-watch.files" 1)
tls_agent_conn=$(column_median "$work/tls-agent-watch" 2)
tls_agent_handshakes=$(column_median "$work/tls-agent-watch" 3)
tls_loop_wall=$(column_median "$work/tls-loop-watch.files" 1)
tls_loop_conn=$(column_median "$work/tls-loop-watch" 2)
tls_loop_handshakes=$(column_median "$work/tls-loop-watch" 3)
tls_agent_trips=$(round_trips "$tls_agent_wall")
tls_loop_trips=$(round_trips "$tls_loop_wall")

start_agent=$(column_median "$work/start-agent" 1)
start_true=$(column_median "$work/start-true" 1)
start_curl=$(column_median "$work/start-curl" 1)

cpu_model=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
memory_gib=$(awk '/^MemTotal:/ { printf "%.1f", $2 / 1048576 }' /proc/meminfo)
thp=$(cat /sys/kernel/mm/transparent_hugepage/enabled 2> /dev/null || echo unknown)
thp_defrag=$(cat /sys/kernel/mm/transparent_hugepage/defrag 2> /dev/null || echo unknown)
# A virtual machine that hands the memory its guest frees back to the host (free page reporting)
# makes fresh memory dearer: the host backs each page again when it is next touched.
if [ -r /sys/module/page_reporting/parameters/page_reporting_order ]; then
  reporting="free page reporting to the host on (blocks of order $(cat /sys/module/page_reporting/parameters/page_reporting_order) and more)"
else
  reporting="no free page reporting"
fi
pinned=${BENCH_CPUS:+kept to cores $BENCH_CPUS (taskset)}
os=$(. /etc/os-release 2> /dev/null && echo "$PRETTY_NAME")
load_at_end=$(cut -d' ' -f1-3 /proc/loadavg)

cat > "$results" << EOF
# Benchmark results

Written by \`make bench\` (\`bench/run.sh\`) on $(date -u '+%Y-%m-%d %H:%M UTC'), in $((SECONDS - began)) s,
for commit $commit${commit_subject:+ ("$commit_subject")}.

Machine: $(getconf _NPROCESSORS_ONLN) × $cpu_model, $memory_gib GiB, $os, Linux $(uname -r), transparent huge
pages \`$thp\`, their defrag \`$thp_defrag\`, $reporting;
$(curl --version | head -n1 | cut -d' ' -f1-3), $(openssl version | cut -d' ' -f1-2). The run was ${pinned:-not kept to any cores}.
Load average (1, 5, 15 minutes) at the start: $load_at_start; at the end: $load_at_end. Other
work on the machine slows agent and baselines alike, which run in turn; the times are noisier
for it, the ratios less so, and the counts of connections and handshakes not at all.

Each figure sits beside its baseline from this same run. Agent and baselines run in turn
against the same discard sink (\`bench/discard_sink.cpp\`, on 127.0.0.1): it answers each
request at once and throws the bodies away, so the figures are the clients' own. CPU time is
user plus system time of the whole process tree (a baseline's shell and every curl it starts
included).

## One-shot upload (\`-op UP\`) against curl

The agent gets a token, uploads a JUnit file and has it processed. Two baselines: \`curl -F\`,
the upload alone in one curl call with a token at hand, and the curl script,
\`bench/curl_upload.sh\`, the three calls a user would write for the agent's three requests.
Per size, after one warm-up run of each, $pairs pairs of the agent and each baseline, in turn:
the agent, \`curl -F\`, the agent, the script, and so on. A pair's ratio is the agent's wall
time over that of the baseline run right after it; each cell gives the minimum, the median and
the maximum over the pairs.${left_out:+ Left out for want of memory: $left_out.}

| file | agent / \`curl -F\` (wall; min · median · max) | goal | | agent / script (wall; min · median · max) | goal | |
|---|---|---|---|---|---|---|
$ratio_rows
Wall times in ms (min · median · max; the agent's over both kinds of pair) and median CPU times:

| file | agent wall | \`curl -F\` wall | script wall | agent CPU | \`curl -F\` CPU | script CPU |
|---|---|---|---|---|---|---|
$time_rows
## Peak memory of the one-shot uploads

The agent holds the whole body in memory, as it must; curl streams the file from disk. The
peak is the largest resident memory of any run of each size (for the script, its largest process).

| file | agent peak | agent peak − file size | \`curl -F\` peak | script peak | goal | |
|---|---|---|---|---|---|---|
$memory_rows
## Watch mode on loopback, per file, beyond the fixed 500 ms wait

$watch_files finished files of 4 KiB renamed into the watched folder at once, $watch_rounds rounds. The
agent was signed in through its prompts before. The baseline, \`bench/watch_loop.sh\`, is the
loop a user would write instead: \`inotifywait -m\` and three curl calls per file, without any
wait. Both handle one file after another, so a file's wall time is the time between the
processing requests of two files in turn, as the sink saw them arrive; for the agent less the
500 ms that it waits for each file. The figure is the median over every file after the first of
a round, so that a moment when other work held the cores does not count as the client's. CPU
time is that of a whole round, per file. Connections are those the sink accepted for the files
after the first of a round, per file.

| figure | agent | loop | ratio | goal | |
|---|---|---|---|---|---|
| wall time per file | $(ms "$agent_file_wall") ms | $(ms "$loop_file_wall") ms | $watch_wall_ratio | ≤ 0.50 | $(verdict "$watch_wall_ratio" 0.5) |
| CPU time per file | $(ms "$agent_file_cpu") ms | $(ms "$loop_file_cpu") ms | $watch_cpu_ratio | ≤ 0.50 | $(verdict "$watch_cpu_ratio" 0.5) |
| new connections per file after the first | $(two "$agent_file_conn") | $(two "$loop_file_conn") | | agent 0 | $(verdict "$agent_file_conn" 0) |

## Watch mode over TLS with a $rtt_ms ms round trip, per file

The same two clients against a second sink that speaks TLS with a throwaway certificate, reached
through \`bench/delay_relay.cpp\`: it hands every byte on after $((rtt_ms / 2)) ms in either direction, and
holds a new connection's first bytes for one more round trip, as its TCP handshake would take.
The agent trusts the certificate through SSL_CERT_FILE, curl through CURL_CA_BUNDLE. $tls_files files
of 50 KiB, a usual JUnit report, renamed into each folder at once, $tls_rounds rounds; the agent was
signed in through the relay before. Wall time per file as on loopback above: the median over
every file after the first of a round. The physical limit is three requests one after the other:
three round trips per file. Connections and handshakes are those the TLS sink saw for the files
after the first of a round, per file.

| figure | agent | loop | goal | |
|---|---|---|---|---|
| wall time per file (the agent's beyond its 500 ms wait) | $(ms "$tls_agent_wall") ms | $(ms "$tls_loop_wall") ms | | |
| the same in round trips of $rtt_ms ms | $tls_agent_trips | $tls_loop_trips | agent ≤ 3.5 | $(verdict "$tls_agent_trips" 3.5) |
| new TCP connections per file after the first | $(two "$tls_agent_conn") | $(two "$tls_loop_conn") | agent 0 | $(verdict "$tls_agent_conn" 0) |
| TLS handshakes per file after the first | $(two "$tls_agent_handshakes") | $(two "$tls_loop_handshakes") | agent 0, loop ≥ 3 | $(both "$(verdict "$tls_agent_handshakes" 0)" "$(at_least "$tls_loop_handshakes" 3)") |

## Idle watch mode over $idle_seconds s

The agent of the loopback rounds, after them, with nothing arriving; beside it the loop idle on
a folder of its own (bash and inotifywait, all its processes summed).

| figure | agent | loop | goal | |
|---|---|---|---|---|
| context switches (agent: $threads threads; loop: $loop_threads) | $idle_switches | $loop_idle_switches | agent 0 | $(verdict "$idle_switches" 0) |
| CPU time | $((idle_cpu * 1000 / ticks)) ms | $((loop_idle_cpu * 1000 / ticks)) ms | | |
| resident memory (Rss) | $rss_kib KiB | $loop_rss_kib KiB | | |
| private memory: written pages no other process shares (Private_Dirty) | $private_dirty_kib KiB | $loop_private_dirty_kib KiB | agent < 4096 KiB | $(verdict "$private_dirty_kib" 4095) |
| Private_Clean + Private_Dirty | $private_kib KiB | $loop_private_kib KiB | | |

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

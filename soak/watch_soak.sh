#!/usr/bin/env bash
# Soak of the watch mode against the stand-in service: files created in bursts, with renames,
# moves in and out, deletions within 500 ms, subfolders and FIFOs mixed in, and every Nth
# upload refused by the service. Checks that every regular file still there after 500 ms is
# handled exactly once and in event order, that the resident memory after the soak stays
# within 2 MiB of its value after the first 50 files, and that the agent holds no more open
# descriptors than when it began to watch.
#
#   soak/watch_soak.sh [BUILD_DIR]
#
# Settings from the environment: SOAK_FILES (500), SOAK_FAIL_EVERY (25), SOAK_FIFOS (1: FIFOs
# that stay in the folder are part of the mix; 0: only FIFOs removed before the agent looks),
# SOAK_SEED (1), SOAK_STALL_SECONDS (30: the agent is taken for stuck when it finishes no file
# for so long).
# The logs stay in the work folder, whose path is printed; it is removed after a pass.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
agent_binary=$build/dravelAgent
standin_binary=$build/quillmoor-standin
files=${SOAK_FILES:-500}
fail_every=${SOAK_FAIL_EVERY:-25}
fifos=${SOAK_FIFOS:-1}
stall_seconds=${SOAK_STALL_SECONDS:-30}
seed=${SOAK_SEED:-1}

for binary in "$agent_binary" "$standin_binary"; do
  [ -x "$binary" ] || { echo "soak: $binary is missing; build it first (make soak does)" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/dravel-soak.XXXXXX")
folder=$work/agent/in
staging=$work/staging
mkdir -p "$work/agent" "$staging"
standin_pid= agent_pid= driver_pid=

stop_all() {
  for pid in $driver_pid $agent_pid $standin_pid; do
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  done
  driver_pid= agent_pid= standin_pid=
}
trap stop_all EXIT

fail() {
  echo "soak: FAILED: $*" >&2
  echo "soak: logs in $work" >&2
  exit 1
}

# ---- The stand-in, with a user of its own and every Nth upload refused ----------------------
user=soak
password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
(umask 077 && printf '%s:%s\n' "$user" "$password" > "$work/users")
"$standin_binary" --port 0 --users "$work/users" --data "$work/data" \
  --fail-every "$fail_every" > "$work/standin.log" 2>&1 &
standin_pid=$!
for _ in $(seq 1 200); do
  grep -qs 'listening on' "$work/standin.log" && break
  kill -0 "$standin_pid" 2>/dev/null || break
  sleep 0.05
done
base=$(sed -n 's/.*listening on \(http[^ ]*\).*/\1/p' "$work/standin.log" | head -n1)
[ -n "$base" ] || fail "the stand-in did not start: $(cat "$work/standin.log")"

# ---- The agent in its watch mode, signed in through piped answers ---------------------------
(
  cd "$work/agent"
  exec env -u HTTP_PROXY -u HTTPS_PROXY -u http_proxy -u https_proxy \
    KEYCLOAK_TOKEN_URL="$base/realms/quillmoor/protocol/openid-connect/token" \
    API_BASE_URL="$base" QUILLMOOR_API_URL="$base" WATCHED_FOLDER=in \
    "$agent_binary" > "$work/agent.out" 2> "$work/agent.err" \
    < <(printf '%s\n%s\norg\nproject\nrepo\n' "$user" "$password")
) &
agent_pid=$!

# Nothing is printed once watching begins; the watch shows in the inotify descriptor's fdinfo.
watching=
for _ in $(seq 1 200); do
  kill -0 "$agent_pid" 2>/dev/null || fail "the agent ended during its setup: $(cat "$work/agent.err")"
  if grep -qs '^inotify wd:' /proc/"$agent_pid"/fdinfo/*; then watching=1; break; fi
  sleep 0.05
done
[ -n "$watching" ] || fail "the agent did not begin to watch $folder"

rss_kib() { awk '/^VmRSS:/ { print $2 }' /proc/"$agent_pid"/status; }
fd_count() { find /proc/"$agent_pid"/fd -mindepth 1 -maxdepth 1 | wc -l; }
fds_at_start=$(fd_count)
ls -l /proc/"$agent_pid"/fd > "$work/fds-at-start.txt" 2>/dev/null || true

# ---- The driver: bursts of files; expected.txt lists, in event order, every regular file ----
# that stays, fifos.txt every FIFO that stays, events.txt counts the create events.
junit() { printf '<testsuite name="soak" tests="1"><testcase name="%s"/></testsuite>\n' "$1"; }
# Runs the command at once or, every other time, within 250 ms while the burst goes on: either
# way before the agent looks, which it does 500 ms after it took the event at the earliest.
soon() {
  if [ $((RANDOM % 2)) -eq 0 ]; then
    "$@"
  else
    local delay
    delay=$(printf '0.%03d' $((RANDOM % 250)))
    (sleep "$delay" && "$@") &
  fi
}
drive() {
  local i=0 burst=0 events=0 size r name
  RANDOM=$seed
  : > "$work/expected.txt"
  : > "$work/fifos.txt"
  while [ "$i" -lt "$files" ]; do
    burst=$((burst + 1))
    size=$((5 + RANDOM % 36))
    # A subfolder per burst: its create event is skipped, the file inside it never seen.
    mkdir "$folder/sub-$burst"
    junit "sub-$burst" > "$folder/sub-$burst/inside.xml"
    events=$((events + 1))
    while [ "$size" -gt 0 ] && [ "$i" -lt "$files" ]; do
      i=$((i + 1)) size=$((size - 1)) r=$((RANDOM % 100))
      if [ "$r" -lt 55 ]; then
        name=file-$i.xml
        junit "$i" > "$folder/$name"
        echo "$name" >> "$work/expected.txt"
        events=$((events + 1))
      elif [ "$r" -lt 60 ]; then
        # Written again in place: no new create event, still handled once.
        name=rewritten-$i.xml
        junit "$i" > "$folder/$name"
        echo "$name" >> "$work/expected.txt"
        junit "$i-again" > "$folder/$name"
        events=$((events + 1))
      elif [ "$r" -lt 70 ]; then
        # Renamed within the folder: the first name is gone, the second one is handled.
        name=renamed-$i.xml
        junit "$i" > "$folder/.partial-$i"
        mv "$folder/.partial-$i" "$folder/$name"
        echo "$name" >> "$work/expected.txt"
        events=$((events + 2))
      elif [ "$r" -lt 75 ]; then
        name=moved-in-$i.xml
        junit "$i" > "$staging/$name"
        mv "$staging/$name" "$folder/$name"
        echo "$name" >> "$work/expected.txt"
        events=$((events + 1))
      elif [ "$r" -lt 87 ]; then
        junit "$i" > "$folder/deleted-$i.xml"
        soon rm "$folder/deleted-$i.xml"
        events=$((events + 1))
      elif [ "$r" -lt 92 ]; then
        junit "$i" > "$folder/moved-out-$i.xml"
        soon mv "$folder/moved-out-$i.xml" "$staging/"
        events=$((events + 1))
      elif [ "$r" -lt 96 ]; then
        mkfifo "$folder/fifo-gone-$i"
        soon rm "$folder/fifo-gone-$i"
        events=$((events + 1))
      elif [ "$fifos" = 1 ] && [ "$r" -lt 97 ]; then
        mkfifo "$folder/fifo-$i"
        echo "fifo-$i" >> "$work/fifos.txt"
        events=$((events + 1))
      else
        name=file-$i.xml
        junit "$i" > "$folder/$name"
        echo "$name" >> "$work/expected.txt"
        events=$((events + 1))
      fi
    done
    sleep "$((RANDOM % 2)).$((RANDOM % 10))"
  done
  # The last file: once it is handled, so is everything before it.
  wait
  sleep 1
  junit last > "$folder/zz-last.xml"
  echo zz-last.xml >> "$work/expected.txt"
  echo "$((events + 1))" > "$work/events.txt"
}
drive &
driver_pid=$!

# ---- Waiting: a file is finished by its completion line or by one of the handler's errors ----
count() {
  if [ "$1" = -E ]; then grep -cE -- "$2" "$3" || true; else grep -c -- "$1" "$2" || true; fi
}
detected() { count 'New File Detected: ' "$work/agent.out"; }
finished() {
  echo $(($(count '✅ Upload completed!' "$work/agent.out") +
    $(count -E 'Error (getting token|uploading file):' "$work/agent.err")))
}

started=$(date +%s)
rss_after_50= last_progress=$started last_finished=0
while :; do
  kill -0 "$agent_pid" 2>/dev/null || fail "the agent ended: $(tail -n 5 "$work/agent.err")"
  done_count=$(finished)
  now=$(date +%s)
  if [ -z "$rss_after_50" ] && [ "$done_count" -ge 50 ]; then
    rss_after_50=$(rss_kib)
  fi
  if [ "$done_count" -ne "$last_finished" ]; then
    last_finished=$done_count last_progress=$now
  fi
  if [ -s "$work/events.txt" ] && grep -q 'New File Detected: zz-last.xml' "$work/agent.out" &&
    [ "$done_count" -eq "$(detected)" ]; then
    break
  fi
  if [ $((now - last_progress)) -ge "$stall_seconds" ]; then
    stuck=$(grep -o 'New File Detected: .*' "$work/agent.out" | tail -n 1)
    wait_channel=$(cat /proc/"$agent_pid"/wchan 2>/dev/null || echo unknown)
    call=$(awk '{ print $1 }' /proc/"$agent_pid"/syscall 2>/dev/null || echo unknown)
    kind=$(stat -c %F "$folder/${stuck#New File Detected: }" 2>/dev/null || echo gone)
    fail "no file finished for ${stall_seconds}s; the agent is stuck after \"$stuck\" ($kind;" \
      "kernel wait $wait_channel in system call $call)." \
      "With SOAK_FIFOS=0 the soak leaves out FIFOs that stay in the folder."
  fi
  sleep 0.2
done
wait "$driver_pid" 2>/dev/null || true
driver_pid=
elapsed=$(($(date +%s) - started))
sleep 1
rss_at_end=$(rss_kib)
fds_at_end=$(fd_count)
ls -l /proc/"$agent_pid"/fd > "$work/fds-at-end.txt" 2>/dev/null || true

# ---- Checks ----------------------------------------------------------------------------------
# Per detected entry, in order: its name and whether its handling completed.
awk '
  /New File Detected: / { if (name != "") print name, ok; sub(/.*New File Detected: /, ""); name = $0; ok = 0; next }
  /✅ Upload completed!/ { ok = 1 }
  END { if (name != "") print name, ok }
' "$work/agent.out" > "$work/handled.txt"
grep -v '^fifo-' "$work/handled.txt" | cut -d' ' -f1 > "$work/handled-regular.txt" || true
grep '^fifo-' "$work/handled.txt" > "$work/handled-fifos.txt" || true
awk '$2 == 1 { print $1 }' "$work/handled.txt" > "$work/completed.txt"
sed -n 's/^processed [^ ]* \(.*\) tests=.*/\1/p' "$work/standin.log" > "$work/processed.txt"

problems=()
if ! diff -q "$work/expected.txt" "$work/handled-regular.txt" > /dev/null; then
  problems+=("the regular files handled differ from those expected, in event order:
$(diff "$work/expected.txt" "$work/handled-regular.txt" | head -n 20)")
fi
if ! diff -q "$work/completed.txt" "$work/processed.txt" > /dev/null; then
  problems+=("the files the agent completed differ from those the service processed:
$(diff "$work/completed.txt" "$work/processed.txt" | head -n 20)")
fi
expected=$(wc -l < "$work/expected.txt")
completed=$(wc -l < "$work/completed.txt")
refused=$(count -E 'files/upload 500$' "$work/standin.log")
upload_errors=$(count 'Error uploading file: upload error: ' "$work/agent.err")
if [ $((completed + refused)) -ne "$expected" ]; then
  problems+=("$completed completed and $refused refused uploads do not add up to $expected files")
fi
if [ "$upload_errors" -ne "$refused" ]; then
  problems+=("$upload_errors upload errors logged for $refused refused uploads")
fi
if awk '$2 == 1' "$work/handled-fifos.txt" | grep -q .; then
  problems+=("a FIFO was uploaded: $(awk '$2 == 1' "$work/handled-fifos.txt" | head -n 3)")
fi
if [ -z "$rss_after_50" ]; then
  problems+=("fewer than 50 files finished, so the memory after 50 files was never taken")
elif [ $((rss_at_end - rss_after_50)) -gt 2048 ]; then
  problems+=("resident memory grew from $rss_after_50 KiB after 50 files to $rss_at_end KiB")
fi
if [ "$fds_at_end" -gt "$fds_at_start" ]; then
  problems+=("$fds_at_end open descriptors at the end, $fds_at_start at the start:
$(diff "$work/fds-at-start.txt" "$work/fds-at-end.txt" | grep '^[<>]' | head -n 10)")
fi

events=$(cat "$work/events.txt")
cat <<EOF
soak: $files files in bursts plus a last one, $events create events, ${elapsed}s
soak: regular files expected $expected, handled $(wc -l < "$work/handled-regular.txt"), completed $completed, uploads refused by the service $refused
soak: FIFOs left in the folder $(wc -l < "$work/fifos.txt"), detected by the agent $(wc -l < "$work/handled-fifos.txt")
soak: resident memory after 50 files ${rss_after_50} KiB, at the end ${rss_at_end} KiB (growth $((rss_at_end - rss_after_50)) KiB, limit 2048)
soak: open descriptors when watching began $fds_at_start, at the end $fds_at_end
EOF
if [ "${#problems[@]}" -gt 0 ]; then
  for problem in "${problems[@]}"; do echo "soak: $problem" >&2; done
  fail "${#problems[@]} check(s) failed"
fi
stop_all
rm -rf "$work"
echo "soak: passed"

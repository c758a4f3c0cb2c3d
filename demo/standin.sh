# Sourced by the demo: starts the stand-in service for one user and points the agent's endpoint
# variables at it.
#
#   start_standin STANDIN_BINARY WORK_DIR USER [PASSWORD [PORT]]
# sets: password (the one given, else a fresh random one), standin_pid, base, port (the one it
# listens on); exports KEYCLOAK_TOKEN_URL, QUILLMOOR_API_URL, API_BASE_URL. Without PORT, or
# with 0, the system picks a free port. With PORT, the service keeps that address from one start
# to the next, so that a page left open in a browser still works; when something else holds the
# port, the next free one of the few after it is taken. The service logs to WORK_DIR/standin.log
# and keeps uploaded files in WORK_DIR/data. stop_standin ends the service again.
standin_pid=
start_standin() {
  local binary=$1 work=$2 user=$3 first=${5:-0} tries=20 try
  # The stand-in has no built-in password: without one given, every start gets a fresh one.
  password=${4:-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')}
  # A users file readable by this user alone keeps the password out of the argument list.
  (umask 077 && printf '%s:%s\n' "$user" "$password" > "$work/users")
  [ "$first" -ne 0 ] || tries=1
  for ((try = 0; try < tries; try++)); do
    port=$((first == 0 ? 0 : first + try))
    "$binary" --port "$port" --users "$work/users" --data "$work/data" > "$work/standin.log" 2>&1 &
    standin_pid=$!
    # It prints its address once it accepts connections, or why it cannot listen and ends.
    for _ in $(seq 1 200); do
      grep -q 'listening on' "$work/standin.log" 2>/dev/null && break
      kill -0 "$standin_pid" 2>/dev/null || break
      sleep 0.05
    done
    base=$(sed -n 's/.*listening on \(http[^ ]*\).*/\1/p' "$work/standin.log" | head -n1)
    [ -z "$base" ] || break
    wait "$standin_pid" 2>/dev/null || true
    standin_pid=
    # Another program holds the port: the next one. Any other failure ends the start.
    grep -q 'cannot listen on .* port [0-9]*: ' "$work/standin.log" || break
  done
  if [ -z "$base" ]; then
    echo "the stand-in service did not start:" >&2
    cat "$work/standin.log" >&2
    return 1
  fi
  port=${base##*:}
  export KEYCLOAK_TOKEN_URL="$base/realms/quillmoor/protocol/openid-connect/token"
  export QUILLMOOR_API_URL="$base" API_BASE_URL="$base"
}

stop_standin() {
  if [ -n "$standin_pid" ]; then
    kill "$standin_pid" 2>/dev/null && wait "$standin_pid" 2>/dev/null || true
    standin_pid=
  fi
}

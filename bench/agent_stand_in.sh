# Sourced by the benchmarks: a throw-away install of the built agent, connected
# to the stand-in service (agent/tests/fakes/fake_service.py) on loopback, so
# it is active and listens on port 1177. Nothing outside is contacted.
#
# Needs: $root (the checkout), $work (an empty temporary folder), the array
# $pids (every process started is added, for the caller's clean-up).
# Sets: $home (the account's home folder), $agent_pid, $device_id.

# Runs the calling script again in a network namespace of its own (root only),
# where port 1177 cannot be taken by anything else on the machine and nothing
# else's traffic shares the loopback. PRIVATE_NETWORK=0 stays outside.
enter_private_network() {
  [ "${PRIVATE_NETWORK:-1}" = 1 ] || return 0
  [ -z "${TELVORO_BENCH_NETNS:-}" ] || { ip link set lo up; return 0; }
  if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null && command -v ip >/dev/null; then
    exec env TELVORO_BENCH_NETNS=1 unshare -n bash "$0" "$@"
  fi
}

start_connected_agent() {
  local agent=$1
  local fakes="$root/agent/tests/fakes"
  if ss -ltn 2>/dev/null | awk '{print $4}' | grep -q ':1177$'; then
    echo "port 1177 is in use" >&2
    return 2
  fi
  device_id=$(cat /proc/sys/kernel/random/uuid)
  local user_id
  user_id=$(cat /proc/sys/kernel/random/uuid)
  home="$work/home"
  local identity="$home/telvoro/.telbon"
  mkdir -p "$work/state" "$identity/cloudcerts" "$home/bench"
  chmod 700 "$identity"
  echo "$device_id" >"$identity/deviceuuid.txt"
  echo "$user_id" >"$identity/useruuid.txt"
  openssl genrsa -out "$identity/cloudcerts/UserCert.key" 2048 2>/dev/null
  chmod 600 "$identity/cloudcerts/UserCert.key"
  openssl rsa -in "$identity/cloudcerts/UserCert.key" -pubout -out "$work/device_pub.pem" 2>/dev/null

  # A throw-away CA for the stand-in's HTTPS.
  (
    cd "$work"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem \
      -days 1 -subj '/CN=throw-away bench CA' -addext basicConstraints=critical,CA:TRUE \
      -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr \
      -subj /CN=127.0.0.1 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 1 \
      -extfile server.ext 2>/dev/null
  )

  echo "{\"gate\":{\"status\":200,\"json\":{\"allowed\":true,\"agentic\":\"full\",\"user_id\":\"$user_id\"}}}" \
    >"$work/scenario.json"
  /usr/bin/python3 "$fakes/fake_service.py" --cert "$work/server.pem" --key "$work/server.key" \
    --public-key "$work/device_pub.pem" --api-key bench-key --device-id "$device_id" --user-id "$user_id" \
    --scenario "$work/scenario.json" --log "$work/requests.jsonl" >"$work/fake.out" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 1 100); do grep -q '^PORT ' "$work/fake.out" 2>/dev/null && break; sleep 0.1; done
  local service_port
  service_port=$(sed -n 's/^PORT //p' "$work/fake.out")
  [ -n "$service_port" ] || { echo "the stand-in service did not start" >&2; return 1; }
  cat >"$work/agent.properties" <<PROPS
ostrelinApiUrl=https://127.0.0.1:$service_port/api
ostrelinPublicAuthKey=bench-key
bridgeUrl=https://127.0.0.1:$service_port
webSocketUrlOnlineStatus=wss://127.0.0.1:$service_port/
PROPS

  launch_agent "$agent"
  for _ in $(seq 1 300); do
    grep -q 'agentic lumo host listening on 0.0.0.0:1177 ' "$work/agent.log" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "the agent did not listen on 1177; its log:" >&2
  cat "$work/agent.log" >&2 || true
  return 1
}

# The agent ($1) on the install start_connected_agent made, in the background;
# sets $agent_pid (a restart starts it again the same way).
launch_agent() {
  local agent=$1
  (
    unset INVOCATION_ID NOTIFY_SOCKET JOURNAL_STREAM XPC_SERVICE_NAME
    export TELVORO_AGENT_LOG_FILE="$work/agent.log" HOME="$home" CURL_CA_BUNDLE="$work/ca.pem" \
      TELVORO_AGENT_TEST_CA_FILE="$work/ca.pem" TELVORO_AGENT_ALLOW_INSECURE_URLS=1
    exec "$agent" run --home "$home" --state-dir "$work/state" --properties "$work/agent.properties"
  ) &
  agent_pid=$!
  pids+=("$agent_pid")
}

# utime + stime of a process in clock ticks. The name in parentheses may hold
# blanks, so the fields are counted after its ')'.
cpu_ticks() {
  local stat rest
  local -a fields
  stat=$(cat "/proc/$1/stat")
  rest=${stat##*) }
  read -r -a fields <<<"$rest"
  echo $((fields[11] + fields[12]))
}

# Processor time of the living threads in nanoseconds, from the scheduler's
# own account (finer than the clock ticks of /proc/<pid>/stat).
cpu_ns() {
  cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ n += $1 } END { printf "%.0f\n", n }'
}

# Kibibytes (as /proc writes them) as megabytes with one decimal.
mb() { awk '{ printf "%.1f", $1 / 1024 }' <<<"$1"; }

# The gate's answer from now on: a member with read-only access.
as_reader() {
  echo '{"gate":{"status":200,"json":{"allowed":true,"agentic":"read","role":"user","user_id":"reader-1"}}}' \
    >"$work/scenario.json"
}

# A field of /proc/<pid>/status in kB (VmRSS, VmHWM) or as a count (Threads).
status_value() {
  awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"
}

# Every context switch of every thread so far: each one is the thread going
# to sleep or being put aside, so their growth counts the wake-ups.
context_switches() {
  cat /proc/"$1"/task/*/status 2>/dev/null |
    awk '$1 == "voluntary_ctxt_switches:" || $1 == "nonvoluntary_ctxt_switches:" { n += $2 } END { print n + 0 }'
}

# Per thread: "id<TAB>name<TAB>context switches so far", a line each.
thread_switches() {
  local task name
  for task in /proc/"$1"/task/*; do
    name=$(cat "$task/comm" 2>/dev/null) || continue
    awk -v id="${task##*/}" -v name="$name" \
      '$1 == "voluntary_ctxt_switches:" || $1 == "nonvoluntary_ctxt_switches:" { n += $2 }
      END { print id "\t" name "\t" n + 0 }' "$task/status" 2>/dev/null
  done
}

stop_started() {
  local p
  for p in "${pids[@]}"; do
    kill -TERM "$p" 2>/dev/null || true
  done
  for p in "${pids[@]}"; do
    for _ in $(seq 1 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
  done
}

# A held session of `yes` printing its line ($2) without pause, started by the
# agent ($1) in the account's sessions folder; sets $sock and $session_id.
# end_held_tool ends it (nothing when none was started).
sock=""
hold_busy_tool() {
  local agent=$1 line=$2 answer
  answer=$(printf '{"program":"/usr/bin/yes","args":["%s"],"cwd":"%s","dir":"%s"}' "$line" "$work" \
    "$home/.telvoro/sessions" | HOME="$home" "$agent" session-hold)
  sock=$(/usr/bin/python3 -c 'import json, sys; print(json.loads(sys.argv[1])["sock"])' "$answer")
  session_id=$(/usr/bin/python3 -c 'import json, sys; print(json.loads(sys.argv[1])["sessionId"])' "$answer")
}

end_held_tool() {
  [ -n "$sock" ] || return 0
  /usr/bin/python3 -c 'import socket, sys
c = socket.socket(socket.AF_UNIX); c.connect(sys.argv[1]); c.sendall(b"{\"type\":\"end\"}\n")' "$sock" 2>/dev/null || true
}

# Sixty claude project folders of a thousand one-line sessions each under
# the folder given.
plant_small_sessions() {
  /usr/bin/python3 - "$1" <<'PY'
import os, sys
line = '{"type":"user","cwd":"/w","timestamp":"2026-01-02T03:04:05Z","message":{"content":"hello"}}\n'
for p in range(60):
    folder = f"{sys.argv[1]}/p{p}"
    os.makedirs(folder, exist_ok=True)
    for n in range(1000):
        with open(f"{folder}/s{p}-{n}.jsonl", "w") as f:
            f.write(line)
PY
}

# The gate answers by credential: the first token given is the owner's (the
# account the agent was started for), each later one a read-only member of
# its own. Every answer is kept for an hour; an unknown credential is refused.
admit_by_token() {
  /usr/bin/python3 - "$work/scenario.json" "$@" <<'PY'
import json, os, sys
path, owner_token, readers = sys.argv[1], sys.argv[2], sys.argv[3:]
with open(path) as f:
    owner = json.load(f)["gate"]
owner = owner["json"] if "json" in owner else owner["byToken"][owner_token]["json"]
by_token = {owner_token: {"status": 200, "json": dict(owner, ttl=3600)}}
for n, token in enumerate(readers):
    by_token[token] = {"status": 200, "json": {
        "allowed": True, "agentic": "readonly", "user_id": f"00000000-0000-4000-8000-{n:012d}", "ttl": 3600}}
with open(path + ".tmp", "w") as f:
    json.dump({"gate": {"byToken": by_token, "default": {"status": 200, "json": {"allowed": False}}}}, f)
os.replace(path + ".tmp", path)
PY
}

# A held session of a tool that prints 16 MB of terminal output rich in
# escapes, then idles, so its record holds the last 8 MiB; waits until the
# agent's record has all it keeps. $1: the agent, $2: the owner's credential.
# Sets $sock and $session_id.
hold_escape_session() {
  local agent=$1 owner=$2 tool="$work/print_escapes.py" answer seq last=-1 same=0
  cat >"$tool" <<'PY'
import sys, time
blocks, n, total = [], 0, 0
while total < 16 * 1024 * 1024:
    block = "".join(f"\x1b[3{k % 8}m\x1b[1m\x1b[4m{n % 10000:04d}\x1b[0m\x1b[K\x1b[2K\x07\x08\t\u00e9\n"
                    for k in range(64)).encode()
    blocks.append(block)
    total += len(block)
    n += 1
time.sleep(2)  # the agent's mirror attaches first
# Made beforehand and written at once, so the holder reads it in full pieces
# and the record's count of pieces does not cut it short of what it keeps.
sys.stdout.buffer.write(b"".join(blocks))
sys.stdout.buffer.flush()
time.sleep(100000)
PY
  answer=$(printf '{"program":"/usr/bin/python3","args":["%s"],"cwd":"%s","dir":"%s"}' "$tool" "$work" \
    "$home/.telvoro/sessions" | HOME="$home" "$agent" session-hold)
  sock=$(/usr/bin/python3 -c 'import json, sys; print(json.loads(sys.argv[1])["sock"])' "$answer")
  session_id=$(/usr/bin/python3 -c 'import json, sys; print(json.loads(sys.argv[1])["sessionId"])' "$answer")
  curl -sf -H "x-telvoro-account: $owner" -o /dev/null "http://127.0.0.1:1177/agent/devices/local/sessions"
  for _ in $(seq 1 240); do
    seq=$(curl -sf -H "x-telvoro-account: $owner" \
      "http://127.0.0.1:1177/agent/devices/local/sessions/$session_id/output?since=999999999999" |
      sed -n 's/.*"seq":\([0-9]*\).*/\1/p')
    if [ "${seq:-0}" -gt 0 ] && [ "$seq" = "$last" ]; then
      same=$((same + 1))
      [ "$same" -lt 4 ] || break
    else
      same=0
    fi
    last=${seq:-0}
    sleep 0.5
  done
}

# The v1 projects' folder in the account's home.
v1_projects() { echo "$home/telvoro/apps/conf/vezivozarodudodid/projects"; }

# One v1 project whose messages/process holds 200 000 small files.
plant_v1_messages() {
  /usr/bin/python3 - "$(v1_projects)/project_1/messages/process" <<'PY'
import os, sys
os.makedirs(sys.argv[1])
for n in range(1, 200001):
    with open(os.path.join(sys.argv[1], "%06d.json" % n), "w") as f:
        f.write('{"message":"%d"}' % n)
PY
}

# 100 000 empty project_<n> folders (project_1 may be there already).
plant_v1_folders() {
  /usr/bin/python3 - "$(v1_projects)" <<'PY'
import os, sys
os.makedirs(sys.argv[1], exist_ok=True)
for n in range(1, 100001):
    os.makedirs(os.path.join(sys.argv[1], "project_%d" % n), exist_ok=True)
PY
}

# Sends SIGTERM to the agent and prints the seconds until it has exited (a
# zombie of ours counts as gone).
seconds_to_exit() {
  local from to
  from=$(date +%s%N)
  kill -TERM "$agent_pid"
  while kill -0 "$agent_pid" 2>/dev/null && [ -e "/proc/$agent_pid" ] &&
    [ "$(awk '{print $3}' "/proc/$agent_pid/stat" 2>/dev/null)" != Z ]; do sleep 0.01; done
  to=$(date +%s%N)
  awk -v a="$from" -v b="$to" 'BEGIN { printf "%.2f\n", (b - a) / 1e9 }'
}

# `count` GETs of $url at once with the headers in ${credential[@]}, in the
# background: each answer into $work/answer.N, its status into $work/code.N,
# their pids into ${curls[@]}.
lists() {
  local count=$1 n
  curls=()
  for n in $(seq 1 "$count"); do
    curl -s --max-time 1800 "${credential[@]}" -o "$work/answer.$n" -w '%{http_code}\n' "$url" >"$work/code.$n" &
    curls+=($!)
  done
}

# Whether each of the first `count` answers of lists is a 200 holding `text`.
all_hold() {
  local count=$1 n
  for n in $(seq 1 "$count"); do
    [ "$(cat "$work/code.$n")" = 200 ] && grep -q -- "$2" "$work/answer.$n" || return 1
  done
}

# One shape of a lists benchmark over what is planted, in the running agent:
# for `stop`, `stop_count` lists and a SIGTERM `pause` seconds into them, and
# the time to exit with the log's lines of jobs left running; otherwise 16
# lists and the memory before and at its peak, the seconds taken and whether
# every answer holds `text`. The shape's name is padded to `width`.
measure_lists() {
  local shape=$1 text=$2 stop_count=$3 pause=$4 width=$5
  local before started=$SECONDS whole=yes
  before=$(status_value "$agent_pid" VmRSS)
  if [ "$shape" = stop ]; then
    lists "$stop_count"
    # Under way: the lists have been at it a while.
    sleep "$pause"
    local took
    took=$(seconds_to_exit)
    wait "${curls[@]}" 2>/dev/null || true
    printf "%-${width}s a stop during %d lists took %s s; the log: %s\n" "$shape" "$stop_count" \
      "$took" \
      "$(grep -c 'did not end within' "$work/agent.log" || true) line(s) of jobs left running"
  else
    lists 16
    wait "${curls[@]}" || true
    all_hold 16 "$text" || whole=no
    printf "%-${width}s resident before %6s MB, peak %6s MB, %4d s, every answer whole: %s\n" "$shape" \
      "$(mb "$before")" "$(mb "$(status_value "$agent_pid" VmHWM)")" $((SECONDS - started)) "$whole"
  fi
}

# Lets the loads (their pids in ${loads[@]}) run `duration` seconds, or until
# the guard writes $work/memory.json; tells them their term is over; times
# the agent's stop into stop_took ("(ended by the guard)" where the guard
# ended it); then lets them go and waits up to 30 s for them to end.
end_loads() {
  local duration=$1 started=$SECONDS alive p
  while [ $((SECONDS - started)) -lt "$duration" ] && [ ! -e "$work/memory.json" ]; do sleep 0.5; done
  touch "$work/term"
  stop_took="(ended by the guard)"
  if [ ! -e "$work/memory.json" ] || ! grep -q guarded_at "$work/memory.json"; then
    stop_took="$(seconds_to_exit) s"
  fi
  # The stop is measured; the callers may go.
  touch "$work/stop"
  for _ in $(seq 1 300); do
    alive=0
    for p in "${loads[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ "$alive" = 1 ] || break
    sleep 0.1
  done
}

#!/usr/bin/env bash
# Moving a large file through port 1177 of the built agent, beside curl of
# the same file from a plain static server on loopback, so the ratio can be
# read. The agent only listens on 1177 while its connection is active, so a
# stand-in service (tests/fakes/fake_service.py) is started for it on loopback.
#
#   bench/file_transfer.sh [size in MiB] [path to telvoro-agent]
#
# Port 1177 must be free. Everything it makes is removed at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
size_mb=${1:-256}
agent=${2:-"$root/build/telvoro-agent"}
fakes="$root/agent/tests/fakes"
part_mb=8  # the largest upload part the host takes is 8 MiB + 64 KiB

if [ ! -x "$agent" ]; then
  echo "no agent at $agent (build it first: scripts/build)" >&2
  exit 2
fi
case "$size_mb" in
  '' | *[!0-9]*) echo "size must be a whole number of MiB, not '$size_mb'" >&2; exit 2 ;;
esac
if ss -ltn 2>/dev/null | awk '{print $4}' | grep -q ':1177$'; then
  echo "port 1177 is in use" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/telvoro-transfer-XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do
    kill -TERM "$p" 2>/dev/null || true
  done
  for p in "${pids[@]}"; do
    for _ in $(seq 1 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

device_id=$(cat /proc/sys/kernel/random/uuid)
user_id=$(cat /proc/sys/kernel/random/uuid)
home="$work/home"
identity="$home/telvoro/.telbon"
mkdir -p "$work/state" "$identity/cloudcerts" "$home/bench" "$work/static"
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
service_port=$(sed -n 's/^PORT //p' "$work/fake.out")
[ -n "$service_port" ] || { echo "the stand-in service did not start" >&2; exit 1; }
cat >"$work/agent.properties" <<PROPS
ostrelinApiUrl=https://127.0.0.1:$service_port/api
ostrelinPublicAuthKey=bench-key
bridgeUrl=https://127.0.0.1:$service_port
webSocketUrlOnlineStatus=wss://127.0.0.1:$service_port/
PROPS

unset INVOCATION_ID NOTIFY_SOCKET JOURNAL_STREAM XPC_SERVICE_NAME
TELVORO_AGENT_LOG_FILE="$work/agent.log" HOME="$home" CURL_CA_BUNDLE="$work/ca.pem" \
  TELVORO_AGENT_TEST_CA_FILE="$work/ca.pem" TELVORO_AGENT_ALLOW_INSECURE_URLS=1 \
  "$agent" run --home "$home" --state-dir "$work/state" --properties "$work/agent.properties" &
pids+=($!)
for _ in $(seq 1 300); do
  grep -q 'agentic lumo host listening on 0.0.0.0:1177 ' "$work/agent.log" 2>/dev/null && break
  sleep 0.1
done
if ! grep -q 'agentic lumo host listening on 0.0.0.0:1177 ' "$work/agent.log" 2>/dev/null; then
  echo "the agent did not listen on 1177; its log:" >&2
  cat "$work/agent.log" >&2 || true
  exit 1
fi

static_port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
/usr/bin/python3 -m http.server --bind 127.0.0.1 --directory "$work/static" "$static_port" >/dev/null 2>&1 &
pids+=($!)

echo "making a $size_mb MiB file"
head -c "$((size_mb * 1048576))" /dev/urandom >"$work/static/big.bin"
ln "$work/static/big.bin" "$home/bench/big.bin"
for _ in $(seq 1 50); do curl -s -o /dev/null "http://127.0.0.1:$static_port/" && break; sleep 0.1; done

credential=(-H "x-telvoro-account: tvdt_bench")
quoted() { /usr/bin/python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$1"; }
files="http://127.0.0.1:1177/files/v1"
curl -sf "${credential[@]}" "$files/hello" >/dev/null  # the gate's answer is cached from here on

rate() { awk -v b="$1" -v t="$2" 'BEGIN { printf "%8.1f MiB/s (%.3f s)", b / 1048576 / t, t }'; }

static_time=$(curl -sf -o "$work/static.out" -w '%{time_total}' "http://127.0.0.1:$static_port/big.bin")
agent_time=$(curl -sf "${credential[@]}" -o "$work/agent.out" -w '%{time_total}' \
  "$files/content?path=$(quoted "$home/bench/big.bin")")
cmp -s "$work/agent.out" "$work/static/big.bin" || { echo "the download through 1177 differs" >&2; exit 1; }
rm -f "$work/agent.out" "$work/static.out"

# The upload: parts of 8 MiB, each one request, then the commit with its hash.
# The host sends no "100 Continue", so curl is told not to wait for one.
mkdir "$work/parts"
split -b "${part_mb}M" -d -a 5 "$work/static/big.bin" "$work/parts/part-"
target=$(quoted "$home/bench/uploaded.bin")
start=$(date +%s.%N)
offset=0
for part in "$work/parts"/part-*; do
  curl -sf "${credential[@]}" -H 'Expect:' -T "$part" "$files/content?path=$target&offset=$offset" >/dev/null
  offset=$((offset + $(stat -c %s "$part")))
done
digest=$(sha256sum "$work/static/big.bin" | cut -d' ' -f1)
curl -sf "${credential[@]}" -H 'Content-Type: application/json' \
  --data "{\"path\":\"$home/bench/uploaded.bin\",\"sha256\":\"$digest\"}" "$files/commit" >/dev/null
upload_time=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
cmp -s "$home/bench/uploaded.bin" "$work/static/big.bin" || { echo "the upload through 1177 differs" >&2; exit 1; }

bytes=$((size_mb * 1048576))
echo "file: $size_mb MiB on loopback"
echo "download, static server (python3 -m http.server): $(rate "$bytes" "$static_time")"
echo "download, agent port 1177:                        $(rate "$bytes" "$agent_time")"
awk -v s="$static_time" -v a="$agent_time" 'BEGIN { printf "download ratio, agent time / static time:         %.2f\n", a / s }'
echo "upload, agent port 1177 ($part_mb MiB parts + commit):    $(rate "$bytes" "$upload_time")"

#!/usr/bin/python3
"""Stand-in for the Device Lumo API on loopback (plain HTTP).

Every POST is checked the way the service checks a device: the headers
X-Telvoro-Timestamp, X-Telvoro-Nonce and X-Telvoro-Signature (and
X-Telvoro-Device where the call needs one), a timestamp within five minutes, a
nonce not seen before, and the Ed25519 signature of the seven-line text
(scheme tag, method, path, request id, timestamp, nonce, SHA-256 of the body).
The key of an enrolment is the body's "public_key"; the key of the other calls
is the one the device enrolled with (an enrolment answered 200 with a
"device_id" registers it), or one listed in the scenario's "devices". A request
that fails its check is answered 401 {"error": "bad_signature"} (or
"stale_timestamp", "replayed").

The scenario file, read anew for every request, maps "enrol", "config" and
"unregister" to one answer or a list of answers given in turn, the last
repeating: {"status": <int>, "json": <value>} or {"status": <int>, "body":
<text>}, optionally with "retry_after". Without an entry the answer is 200 {}.

Every request is appended to the log file as one JSON line with its path,
headers, body and whether its signature verified. Prints "PORT <n>" once it
listens; ends when its standard input ends.
"""

import argparse
import base64
import hashlib
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

SCHEME_TAG = "TELVORO-DEVICELUMO-V1"
CALLS = {"/devicelumo/v1/enrol": "enrol", "/devicelumo/v1/config": "config",
         "/devicelumo/v1/unregister": "unregister"}


def b64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


class State:
    def __init__(self, scenario_path, log_path):
        self.scenario_path = scenario_path
        self.log_path = log_path
        self.lock = threading.Lock()
        self.devices = {}
        self.nonces = set()
        self.turns = {}

    def scenario(self):
        try:
            with open(self.scenario_path, encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def answer_for(self, call):
        entry = self.scenario().get(call)
        if isinstance(entry, list):
            turn = self.turns.get(call, 0)
            self.turns[call] = turn + 1
            entry = entry[min(turn, len(entry) - 1)] if entry else None
        return entry or {"status": 200, "json": {}}

    def log(self, record):
        with open(self.log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")


def check(state, call, headers, body_bytes):
    """None when the request is signed right, else the error code."""
    timestamp = headers.get("X-Telvoro-Timestamp", "")
    nonce = headers.get("X-Telvoro-Nonce", "")
    signature = headers.get("X-Telvoro-Signature", "")
    device = headers.get("X-Telvoro-Device")
    try:
        body = json.loads(body_bytes)
    except ValueError:
        return "invalid_request"
    if call == "enrol":
        if device is not None:
            return "invalid_request"
        request_id = "enrol:" + str(body.get("install_id", ""))
        public_key = body.get("public_key", "")
    else:
        if not device:
            return "invalid_request"
        request_id = device
        public_key = state.devices.get(device) or state.scenario().get("devices", {}).get(device, "")
    if not timestamp.isdigit() or abs(int(timestamp) - time.time()) > 300:
        return "stale_timestamp"
    if len(nonce) != 32 or nonce in state.nonces:
        return "replayed"
    text = "\n".join([SCHEME_TAG, "POST", CALLS_BY_NAME[call], request_id, timestamp, nonce,
                      hashlib.sha256(body_bytes).hexdigest()])
    try:
        Ed25519PublicKey.from_public_bytes(b64url(public_key)).verify(b64url(signature), text.encode())
    except (ValueError, InvalidSignature):
        return "bad_signature"
    state.nonces.add(nonce)
    return None


CALLS_BY_NAME = {name: path for path, name in CALLS.items()}


def make_handler(state):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def reply(self, status, payload, retry_after=None):
            data = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            if retry_after is not None:
                self.send_header("Retry-After", str(retry_after))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body_bytes = self.rfile.read(length)
            call = CALLS.get(self.path)
            headers = {k: v for k, v in self.headers.items()}
            with state.lock:
                error = check(state, call, headers, body_bytes) if call else "not_found"
                state.log({"path": self.path, "headers": headers, "body": body_bytes.decode(errors="replace"),
                           "verified": error is None})
                if error:
                    self.reply(404 if error == "not_found" else 401, {"error": error})
                    return
                answer = state.answer_for(call)
                if call == "enrol" and answer.get("status") == 200:
                    device = answer.get("json", {}).get("device_id", "")
                    if device:
                        state.devices[device.strip().lower()] = json.loads(body_bytes)["public_key"]
            payload = answer["json"] if "json" in answer else answer.get("body", "").encode()
            self.reply(answer.get("status", 200), payload, answer.get("retry_after"))

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--log", required=True)
    opts = parser.parse_args()
    state = State(opts.scenario, opts.log)
    server = ThreadingHTTPServer(("127.0.0.1", 0), make_handler(state))
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f"PORT {server.server_address[1]}", flush=True)
    while sys.stdin.buffer.read1(4096):
        pass
    server.shutdown()


if __name__ == "__main__":
    main()

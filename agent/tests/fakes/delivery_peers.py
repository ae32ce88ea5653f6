#!/usr/bin/python3
"""Stand-in for the peers of result delivery on loopback, over HTTPS:
the service's result e-mail function and any Slack or webhook endpoint.

A POST to a path ending in /user_send_html_email_from_device is checked the
way the service checks a device request: the API key in two headers, then the
device signature (RSA PKCS#1 v1.5 over SHA-256) of the seven-line text with
the call name "user_send_html_email_from_device" and the SHA-256 of the body
bytes. A request that fails its check is answered 401.

Every request is appended to the log file as one JSON line {"path", "headers",
"body", "problems"}. The answer's status comes from the scenario file, read
anew for each request: a JSON object mapping a path to {"status": <int>},
or to {"silent": true} for a peer that takes the request and never answers;
without an entry the answer is 200.

Prints "PORT <n>" on standard output once it listens; stops on SIGTERM.
"""

import argparse
import base64
import hashlib
import http.server
import json
import re
import signal
import ssl
import sys
import threading

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

CALL = "user_send_html_email_from_device"
SIGNED_HEADERS = [
    "X-Telvoro-Device-Id",
    "X-Telvoro-Device-Ts",
    "X-Telvoro-Device-Sig",
    "X-Telvoro-Device-Sig-V",
    "X-Telvoro-Device-Nonce",
    "X-Telvoro-Device-Caps",
]


def check_mail_request(opts, public_key, headers, body):
    problems = []
    if headers.get("Authorization") != "Bearer " + opts.api_key:
        problems.append("Authorization")
    if headers.get("apikey") != opts.api_key:
        problems.append("apikey")
    if headers.get("Content-Type") != "application/json":
        problems.append("Content-Type")
    missing = [name for name in SIGNED_HEADERS if name not in headers]
    if missing:
        return problems + ["missing " + name for name in missing]
    if headers["X-Telvoro-Device-Sig-V"] != "2" or headers["X-Telvoro-Device-Caps"] != "devcred1":
        problems.append("scheme")
    if headers["X-Telvoro-Device-Id"] != opts.device_id:
        problems.append("device id")
    nonce = headers["X-Telvoro-Device-Nonce"]
    ts = headers["X-Telvoro-Device-Ts"]
    if not re.fullmatch(r"[0-9a-f]{32}", nonce) or not re.fullmatch(r"[0-9]+", ts):
        problems.append("nonce or timestamp")
    text = "\n".join(["telvoro-device-v2", CALL, opts.user_id, opts.device_id, ts, nonce,
                      hashlib.sha256(body).hexdigest()])
    try:
        signature = base64.b64decode(headers["X-Telvoro-Device-Sig"], validate=True)
        public_key.verify(signature, text.encode(), padding.PKCS1v15(), hashes.SHA256())
    except (InvalidSignature, ValueError):
        problems.append("signature")
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--public-key", required=True)
    parser.add_argument("--api-key", required=True)
    parser.add_argument("--device-id", required=True)
    parser.add_argument("--user-id", required=True)
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--log", required=True)
    opts = parser.parse_args()

    with open(opts.public_key, "rb") as f:
        public_key = serialization.load_pem_public_key(f.read())
    log_lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            headers = {name: value for name, value in self.headers.items()}
            problems = []
            if self.path.endswith("/" + CALL):
                problems = check_mail_request(opts, public_key, headers, body)
            try:
                with open(opts.scenario, encoding="utf-8") as f:
                    scenario = json.load(f)
            except (OSError, ValueError):
                scenario = {}
            status = 401 if problems else int(scenario.get(self.path, {}).get("status", 200))
            with log_lock, open(opts.log, "a", encoding="utf-8") as log:
                log.write(json.dumps({"path": self.path, "headers": headers,
                                      "body": body.decode("utf-8", "replace"),
                                      "problems": problems}) + "\n")
            if scenario.get(self.path, {}).get("silent"):
                threading.Event().wait(3600)
                return
            answer = b'{"ok": true}'
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(answer)))
            self.end_headers()
            self.wfile.write(answer)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(opts.cert, opts.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()
    sys.exit(0)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Stand-in for the release download host on loopback, over HTTPS.

Serves the files of a folder (--root) as they are: GET /agent/<channel>/manifest.json,
its .sig, and the binaries a manifest points at. A file with a "<name>.stall"
beside it is a download that stalls: its head and the first half of its bytes
are sent, then nothing more until the stand-in stops. Prints "PORT <n>" once it
listens and stops when its standard input ends (--stop-with-stdin). Every
request is appended to --log as one JSON line.

Imported, it also publishes releases: `ReleaseKey` is an Ed25519 key made at
test time, and `publish` writes a channel's manifest.json and its signature
(base64 of the signature over the deployment's domain tag, a line feed and the
manifest's bytes) beside a copy of each binary.
"""

import argparse
import base64
import hashlib
import http.server
import json
import os
import shutil
import ssl
import sys
import threading

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

TAG = b"telvoro-agent-manifest-v1\n"


class ReleaseKey:
    def __init__(self):
        self.key = Ed25519PrivateKey.generate()

    def public_hex(self):
        raw = self.key.public_key().public_bytes(serialization.Encoding.Raw,
                                                  serialization.PublicFormat.Raw)
        return raw.hex()

    def sign(self, manifest_bytes):
        return base64.b64encode(self.key.sign(TAG + manifest_bytes)) + b"\n"


def file_entry(root, base_url, name, source):
    """Copies `source` to root/files/<name> and gives its manifest entry."""
    os.makedirs(os.path.join(root, "files"), exist_ok=True)
    target = os.path.join(root, "files", name)
    shutil.copyfile(source, target)
    with open(target, "rb") as f:
        data = f.read()
    return {"url": f"{base_url}/files/{name}", "sha256": hashlib.sha256(data).hexdigest(),
            "size": len(data)}


def publish(root, key, channel, manifest):
    """Writes root/agent/<channel>/manifest.json (the given object, compact)
    and manifest.json.sig signed with `key`."""
    folder = os.path.join(root, "agent", channel)
    os.makedirs(folder, exist_ok=True)
    data = json.dumps(manifest, separators=(",", ":")).encode()
    for name, content in (("manifest.json", data), ("manifest.json.sig", key.sign(data))):
        tmp = os.path.join(folder, name + ".tmp")
        with open(tmp, "wb") as f:
            f.write(content)
        os.replace(tmp, os.path.join(folder, name))


def serve(root, cert, key, log_path, stopping):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            path = os.path.normpath(self.path.split("?", 1)[0]).lstrip("/")
            full = os.path.join(root, path)
            if log_path:
                with open(log_path, "a", encoding="utf-8") as f:
                    f.write(json.dumps({"path": self.path}) + "\n")
            if path.startswith("..") or not os.path.isfile(full):
                self.send_error(404)
                return
            with open(full, "rb") as f:
                data = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            if os.path.exists(full + ".stall"):
                self.wfile.write(data[:len(data) // 2])
                self.wfile.flush()
                stopping.wait()
                return
            self.wfile.write(data)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    return server


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--log")
    parser.add_argument("--stop-with-stdin", action="store_true")
    opts = parser.parse_args()
    stopping = threading.Event()
    server = serve(opts.root, opts.cert, opts.key, opts.log, stopping)
    print(f"PORT {server.server_address[1]}", flush=True)
    if opts.stop_with_stdin:
        threading.Thread(target=server.serve_forever, daemon=True).start()
        sys.stdin.read()
        stopping.set()
        server.shutdown()
    else:
        server.serve_forever()


if __name__ == "__main__":
    main()

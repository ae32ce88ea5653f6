#!/usr/bin/python3
"""A stand-in for the Node.js distribution site on a loopback port.

With --make, it first lays out in the served folder a release list
(index.json), one release folder with a small tarball that holds
node-<version>-<platform>/bin/{node,npm,npx} (shell scripts; node answers
--version with --node-prints, the version by default; with --node-records it
first writes who it runs as into "<itself>.version.ids", one NAME=value a
line) and its SHASUMS256.txt.
Then it serves the folder on 127.0.0.1 (HTTPS with --cert and --key, else
plain HTTP), prints "PORT <n>",
and appends each requested path to requests.log in the folder. With --stall,
a request whose path ends with that text is logged and never answered.
"""

import argparse
import functools
import hashlib
import http.server
import io
import json
import os
import ssl
import sys
import tarfile
import threading


def script(text):
    return ("#!/bin/sh\n" + text + "\n").encode()


RECORD_IDS = (
    'PATH="$PATH:/usr/bin:/bin"\n'
    '{ echo "uid=$(id -u)"; echo "gid=$(id -g)"; echo "groups=$(id -G)";\n'
    '  echo "HOME=$HOME"; echo "USER=$USER"; echo "LOGNAME=$LOGNAME";\n'
    "  grep '^Cap[A-Za-z]*:' /proc/self/status | tr -d ' \\t' | sed 's/:/=/'; } > \"$0.version.ids\"\n"
)


def make_tarball(path, base, node_prints, node_records):
    with tarfile.open(path, "w:gz") as tar:
        folder = tarfile.TarInfo(base + "/bin")
        folder.type = tarfile.DIRTYPE
        folder.mode = 0o755
        tar.addfile(folder)
        programs = {
            "node": script((RECORD_IDS if node_records else "") + f"echo '{node_prints}'"),
            "npm": script("echo npm of the stand-in"),
            "npx": script("echo npx of the stand-in"),
        }
        for name, body in programs.items():
            info = tarfile.TarInfo(f"{base}/bin/{name}")
            info.mode = 0o755
            info.size = len(body)
            tar.addfile(info, io.BytesIO(body))


def make_site(root, version, platform, index_key, node_prints, node_records):
    release = os.path.join(root, version)
    os.makedirs(release, exist_ok=True)
    base = f"node-{version}-{platform}"
    archive = f"{base}.tar.gz"
    make_tarball(os.path.join(release, archive), base, node_prints, node_records)
    with open(os.path.join(release, archive), "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    with open(os.path.join(release, "SHASUMS256.txt"), "w") as f:
        f.write(f"{'0' * 64}  node-{version}-win-x64.zip\n")
        f.write(f"{digest}  {archive}\n")
    index = [
        {"version": "v99.0.0", "files": [index_key], "lts": False},
        {"version": version, "files": ["headers", index_key], "lts": "Stand-in"},
        {"version": "v1.0.0", "files": [index_key], "lts": True},
    ]
    with open(os.path.join(root, "index.json"), "w") as f:
        json.dump(index, f)


class Handler(http.server.SimpleHTTPRequestHandler):
    stall = None

    def do_GET(self):
        with open(os.path.join(self.directory, "requests.log"), "a") as log:
            log.write(self.path + "\n")
        if self.stall and self.path.endswith(self.stall):
            threading.Event().wait(3600)
            return
        super().do_GET()

    def log_message(self, *args):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--make", action="store_true")
    parser.add_argument("--version", default="v24.11.1")
    parser.add_argument("--platform", default="linux-x64")
    parser.add_argument("--index-key", default="linux-x64")
    parser.add_argument("--node-prints", default=None)
    parser.add_argument("--node-records", action="store_true")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--stall")
    args = parser.parse_args()
    Handler.stall = args.stall
    if args.make:
        make_site(args.dir, args.version, args.platform, args.index_key, args.node_prints or args.version,
                  args.node_records)
    handler = functools.partial(Handler, directory=args.dir)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(f"PORT {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Stand-in for the service's device_self endpoint, over HTTPS on loopback.

Every POST to a path ending in /device_self is checked the way the service
checks a device: the API key in two headers, then the device signature
(RSA PKCS#1 v1.5 over SHA-256) of the seven-line text built from the headers
and the SHA-256 of the body bytes. A request that fails the check is answered
401. Every request is appended to the log file as one JSON line.

What a good request is answered with comes from the scenario file, read anew
for each request: a JSON object mapping the body's "action" (or "*") to
{"status": <int>, "body": <text>} or {"status": <int>, "json": <value>}.
Without a matching entry the answer is 200 {"ok": true}.

Prints "PORT <n>" on standard output once it listens; stops on SIGTERM/SIGINT.
"""

import argparse
import asyncio
import base64
import hashlib
import json
import re
import signal
import ssl
import sys

from aiohttp import web
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

SIGNED_HEADERS = [
    "X-Telvoro-Device-Id",
    "X-Telvoro-Device-Ts",
    "X-Telvoro-Device-Sig",
    "X-Telvoro-Device-Sig-V",
    "X-Telvoro-Device-Nonce",
    "X-Telvoro-Device-Caps",
    "X-Telvoro-Client-Version",
]


def check_request(opts, public_key, headers, body):
    """Returns the list of problems found; empty when the request is good."""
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
    if headers["X-Telvoro-Device-Sig-V"] != "2":
        problems.append("Sig-V")
    if headers["X-Telvoro-Device-Caps"] != "devcred1":
        problems.append("Caps")
    if headers["X-Telvoro-Device-Id"] != opts.device_id:
        problems.append("device id")
    nonce = headers["X-Telvoro-Device-Nonce"]
    if not re.fullmatch(r"[0-9a-f]{32}", nonce):
        problems.append("nonce")
    ts = headers["X-Telvoro-Device-Ts"]
    if not re.fullmatch(r"[0-9]+", ts):
        problems.append("timestamp")
    text = "\n".join([
        "telvoro-device-v2",
        "device_self",
        opts.user_id,
        opts.device_id,
        ts,
        nonce,
        hashlib.sha256(body).hexdigest(),
    ])
    try:
        signature = base64.b64decode(headers["X-Telvoro-Device-Sig"], validate=True)
        public_key.verify(signature, text.encode(), padding.PKCS1v15(), hashes.SHA256())
    except (InvalidSignature, ValueError):
        problems.append("signature")
    return problems


def load_scenario(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def make_app(opts):
    with open(opts.public_key, "rb") as f:
        public_key = serialization.load_pem_public_key(f.read())

    async def device_self(request):
        body = await request.read()
        headers = {name: value for name, value in request.headers.items()}
        problems = check_request(opts, public_key, request.headers, body)
        try:
            action = json.loads(body).get("action")
        except (ValueError, AttributeError):
            action = None
        with open(opts.log, "a", encoding="utf-8") as log:
            log.write(json.dumps({
                "path": request.path,
                "headers": headers,
                "header_order": [name.decode("latin-1") for name, _ in request.raw_headers],
                "body": body.decode("utf-8", "replace"),
                "problems": problems,
            }) + "\n")
        if problems:
            return web.json_response({"error": "unauthorized", "problems": problems}, status=401)
        scenario = load_scenario(opts.scenario)
        entry = scenario.get(action) or scenario.get("*")
        if entry is None:
            return web.json_response({"ok": True})
        status = int(entry.get("status", 200))
        if "json" in entry:
            return web.Response(status=status, text=json.dumps(entry["json"]),
                                content_type="application/json")
        return web.Response(status=status, body=entry.get("body", "").encode("utf-8"))

    app = web.Application()
    app.router.add_route("POST", "/{prefix:.*}device_self", device_self)
    return app


async def serve(opts):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(opts.cert, opts.key)
    runner = web.AppRunner(make_app(opts), access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=context)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    print(f"PORT {port}", flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    await runner.cleanup()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--public-key", required=True, help="the device's public key (PEM)")
    parser.add_argument("--api-key", required=True)
    parser.add_argument("--device-id", required=True)
    parser.add_argument("--user-id", required=True)
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--log", required=True)
    asyncio.run(serve(parser.parse_args()))
    return 0


if __name__ == "__main__":
    sys.exit(main())

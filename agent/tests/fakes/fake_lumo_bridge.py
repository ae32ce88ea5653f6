#!/usr/bin/python3
"""Stand-in for the bridge's "/signal" WebSocket of Device Lumo (plain ws://).

Every upgrade is checked the way the bridge checks a device: X-Tel-Ws-Auth
(URL-safe base64 of {"deviceid", "userid"}), X-Telvoro-Device, a timestamp
within five minutes, a nonce not seen before, and the Ed25519 signature (of the
device key given with --public-key, URL-safe base64 of the raw key) over the
seven lines: scheme tag, GET, /signal, "<device>:<userid>:<deviceid>" in lower
case, timestamp, nonce, SHA-256 of the empty body. A failed check is refused
with HTTP 401 {"detail": "bad_signature"}.

The scenario file, read anew for every connection, is a list of turns, one per
connection, the last repeating:
  {"refuse": {"status": n, "body": text}}   answer the upgrade with that status
  {"close": {"code": n, "reason": text}}    accept, then close with that frame
  {"echo": true}                            accept and send every message back
An empty or missing scenario echoes.

Each connection is logged as one JSON line: its path, its headers, whether it
verified, and (once it ends) the messages received. Prints "PORT <n>" once it
listens; ends when its standard input ends.
"""

import argparse
import asyncio
import base64
import hashlib
import http
import json
import sys
import time
import urllib.parse

import websockets
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

SCHEME_TAG = "TELVORO-DEVICELUMO-V1"


def b64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


class Bridge:
    def __init__(self, args):
        self.key = Ed25519PublicKey.from_public_bytes(b64url(args.public_key))
        self.scenario_path = args.scenario
        self.log_path = args.log
        self.nonces = set()
        self.turn = 0

    def next_turn(self):
        try:
            with open(self.scenario_path, encoding="utf-8") as f:
                turns = json.load(f)
        except (OSError, ValueError):
            turns = []
        if not turns:
            return {"echo": True}
        chosen = turns[min(self.turn, len(turns) - 1)]
        self.turn += 1
        return chosen

    def log(self, entry):
        with open(self.log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")

    def verify(self, headers):
        try:
            auth = json.loads(b64url(headers["X-Tel-Ws-Auth"]))
            device = headers["X-Telvoro-Device"]
            timestamp = headers["X-Telvoro-Timestamp"]
            nonce = headers["X-Telvoro-Nonce"]
            signature = b64url(headers["X-Telvoro-Signature"])
            if abs(time.time() - int(timestamp)) > 300 or nonce in self.nonces:
                return False
            request_id = "{}:{}:{}".format(device, auth["userid"].lower(), auth["deviceid"].lower())
            text = "\n".join([SCHEME_TAG, "GET", "/signal", request_id, timestamp, nonce,
                              hashlib.sha256(b"").hexdigest()])
            self.key.verify(signature, text.encode())
            self.nonces.add(nonce)
            return True
        except (KeyError, ValueError, InvalidSignature):
            return False

    async def process_request(self, path, headers):
        entry = {"path": path, "query": dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(path).query)),
                 "headers": dict(headers.raw_items()), "verified": self.verify(headers)}
        turn = self.next_turn()
        entry["turn"] = turn
        if not entry["verified"]:
            self.log(entry)
            return (http.HTTPStatus(401), [], json.dumps({"detail": "bad_signature"}).encode())
        if "refuse" in turn:
            self.log(entry)
            refuse = turn["refuse"]
            return (http.HTTPStatus(refuse["status"]), [], refuse.get("body", "").encode())
        self.pending = entry
        return None

    async def serve(self, ws, path):
        entry, turn = self.pending, self.pending["turn"]
        entry["messages"] = []
        try:
            if "close" in turn:
                await ws.close(turn["close"]["code"], turn["close"].get("reason", ""))
            else:
                async for message in ws:
                    if isinstance(message, bytes):
                        entry["messages"].append({"binary_hex": message.hex()})
                    else:
                        entry["messages"].append({"text": message})
                    await ws.send(message)
        except websockets.ConnectionClosed:
            pass
        entry["close_code"] = ws.close_code
        entry["close_reason"] = ws.close_reason
        self.log(entry)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--public-key", required=True)
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--log", required=True)
    bridge = Bridge(parser.parse_args())
    async with websockets.serve(bridge.serve, "127.0.0.1", 0, process_request=bridge.process_request) as server:
        port = server.sockets[0].getsockname()[1]
        print("PORT {}".format(port), flush=True)
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, sys.stdin.read)


if __name__ == "__main__":
    asyncio.run(main())

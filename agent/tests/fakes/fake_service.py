#!/usr/bin/python3
"""Stand-in for the service on loopback: device_self, the bridge calls and the
deviceControl WebSocket, over HTTPS (--cert/--key) or plain HTTP.

Every POST to a path ending in /device_self is checked the way the service
checks a device: the API key in two headers, then the device signature
(RSA PKCS#1 v1.5 over SHA-256) of the seven-line text built from the headers
and the SHA-256 of the body bytes. A POST to a path ending in user_getsession
is checked against the bearer key and the five-line session signature. A
request that fails its check is answered 401. registerPelworthWakeTarget,
notifyAgentSession and the join calls (GET getPelworthClientData,
pelworthUserTicket, fulfilPelworthWake) are accepted as they come; the Lumo
Link calls (getLumoLinks, lumoLinkTicket, requestPelworthWake,
reportLumoLinkState) must carry the device signature of the seven-line text
whose second line is the call's name.

Every request is appended to the log file as one JSON line; on the
deviceControl socket every frame received is logged as {"ws": "received", ...}
and every frame sent as {"ws": "sent", ...}.

What a good request is answered with comes from the scenario file, read anew
for each request: a JSON object mapping the body's "action" (device_self), or
the call's name ("user_getsession", "registerPelworthWakeTarget",
"notifyAgentSession"), or "*" to {"status": <int>, "body": <text>} or
{"status": <int>, "json": <value>}, optionally with "headers" and "delay"
(seconds before answering). A device_self entry may instead be
{"byToken": {<the body's "token">: <entry>}, "default": <entry>}, so the
gate can answer each credential its own way. A bridge call's entry may also be a list, one
entry per request in turn, the last repeating. Without a matching entry the answer is 200
{"ok": true}; user_getsession then gives {"sessionid": "session-1",
"sessionhash": "hash-1"}, registerPelworthWakeTarget {"status": "active"} and
getLumoLinks 404 (a service without Lumo Link).

The scenario's "deviceControl" entry (one object, or a list with one object per
connection, the last repeating) drives each socket:
  "refuse": {"status", "body"/"json", "headers"}  answer the upgrade instead
  "delay": <seconds>  before answering the upgrade
  "welcome": true    send {"type": "welcome"} once hello arrived (default)
  "pong": true       answer the text "ping" with "pong" (default)
  "actions": [...]   run in order once welcome was sent (or hello arrived):
      {"send": <object or text>}          a text frame
      {"sleep": <seconds>}
      {"wait_for": <type>, "match": {...}} until a received message of that
                                           type with those members (10 s)
      {"close": <code>, "reason": <text>}  a close frame, then the end
      {"drop": true}                       cut the connection
      {"wait_for_file": <path>, "contains": <text>}
                                           until the file holds the text (20 s)
      {"repeat": <object or text>, "every": <seconds>}
                                           a text frame every so often, from
                                           then on until the socket closes
Without "close" or "drop" the socket stays open until the agent closes it.

Prints "PORT <n>" on standard output once it listens; stops on SIGTERM/SIGINT,
and with --stop-with-stdin also when its standard input ends (so a test that
dies cannot leave it behind).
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

from aiohttp import WSMsgType, web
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
SESSION_HEADERS = [
    "X-Telvoro-Device-Id",
    "X-Telvoro-Device-Ts",
    "X-Telvoro-Device-Sig",
    "X-Telvoro-Device-Caps",
]
WAIT_LIMIT = 10.0
FILE_WAIT_LIMIT = 20.0


def verify(public_key, signature_b64, text):
    try:
        signature = base64.b64decode(signature_b64, validate=True)
        public_key.verify(signature, text.encode(), padding.PKCS1v15(), hashes.SHA256())
        return True
    except (InvalidSignature, ValueError):
        return False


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
    if not verify(public_key, headers["X-Telvoro-Device-Sig"], text):
        problems.append("signature")
    return problems


def signed_call_checker(call):
    """The checks of a bridge call signed by the device with `call` as its name."""
    def check(opts, public_key, headers, body):
        missing = [name for name in SIGNED_HEADERS if name not in headers]
        if missing:
            return ["missing " + name for name in missing]
        problems = []
        if headers["X-Telvoro-Device-Sig-V"] != "2":
            problems.append("Sig-V")
        if headers["X-Telvoro-Device-Id"] != opts.device_id:
            problems.append("device id")
        text = "\n".join([
            "telvoro-device-v2",
            call,
            opts.user_id,
            opts.device_id,
            headers["X-Telvoro-Device-Ts"],
            headers["X-Telvoro-Device-Nonce"],
            hashlib.sha256(body).hexdigest(),
        ])
        if not verify(public_key, headers["X-Telvoro-Device-Sig"], text):
            problems.append("signature")
        return problems
    return check


def check_session_request(opts, public_key, headers, body):
    """The checks of a user_getsession request."""
    problems = []
    if headers.get("Authorization") != "Bearer " + opts.api_key:
        problems.append("Authorization")
    try:
        if json.loads(body) != {"userid": opts.user_id}:
            problems.append("body")
    except ValueError:
        problems.append("body")
    missing = [name for name in SESSION_HEADERS if name not in headers]
    if missing:
        return problems + ["missing " + name for name in missing]
    if headers["X-Telvoro-Device-Caps"] != "devcred1":
        problems.append("Caps")
    if headers["X-Telvoro-Device-Id"] != opts.device_id:
        problems.append("device id")
    ts = headers["X-Telvoro-Device-Ts"]
    text = "\n".join(["telvoro-device-v1", "user_getsession", opts.user_id, opts.device_id, ts])
    if not verify(public_key, headers["X-Telvoro-Device-Sig"], text):
        problems.append("signature")
    return problems


def load_scenario(path):
    try:
        with open(path, encoding="utf-8") as f:
            scenario = json.load(f)
    except (OSError, ValueError):
        return {}
    return scenario if isinstance(scenario, dict) else {}


class Log:
    def __init__(self, path):
        self.path = path

    def write(self, entry):
        with open(self.path, "a", encoding="utf-8") as log:
            log.write(json.dumps(entry) + "\n")


def answer_from(entry, default):
    if entry is None:
        if default is None:
            return web.json_response({"error": "not found"}, status=404)
        return web.json_response(default)
    status = int(entry.get("status", 200))
    headers = entry.get("headers", {})
    if "json" in entry:
        return web.Response(status=status, text=json.dumps(entry["json"]),
                            content_type="application/json", headers=headers)
    return web.Response(status=status, body=entry.get("body", "").encode("utf-8"), headers=headers)


def request_entry(request, body, problems):
    return {
        "path": request.path,
        "query": request.query_string,
        "headers": {name: value for name, value in request.headers.items()},
        "header_order": [name.decode("latin-1") for name, _ in request.raw_headers],
        "body": body.decode("utf-8", "replace"),
        "problems": problems,
    }


class Socket:
    """One deviceControl connection run by its scenario."""

    def __init__(self, ws, scenario, log):
        self.ws = ws
        self.scenario = scenario
        self.log = log
        self.received = asyncio.Queue()
        self.hello = asyncio.Event()
        self.closing = False

    async def send(self, value):
        text = value if isinstance(value, str) else json.dumps(value)
        self.log.write({"ws": "sent", "text": text})
        await self.ws.send_str(text)

    async def read(self):
        async for msg in self.ws:
            if msg.type != WSMsgType.TEXT:
                self.log.write({"ws": "received", "frame": str(msg.type)})
                continue
            self.log.write({"ws": "received", "text": msg.data})
            if msg.data == "ping" and self.scenario.get("pong", True):
                await self.send("pong")
                continue
            try:
                message = json.loads(msg.data)
            except ValueError:
                message = None
            if isinstance(message, dict) and message.get("type") == "hello":
                self.hello.set()
            await self.received.put(message)
        self.log.write({"ws": "closed", "code": self.ws.close_code})

    async def wait_for(self, kind, match):
        while True:
            message = await self.received.get()
            if (isinstance(message, dict) and message.get("type") == kind
                    and all(message.get(k) == v for k, v in match.items())):
                return

    async def act(self, request):
        await self.hello.wait()
        if self.scenario.get("welcome", True):
            await self.send({"type": "welcome", "deviceid": "x"})
        for action in self.scenario.get("actions", []):
            if "send" in action:
                await self.send(action["send"])
            elif "sleep" in action:
                await asyncio.sleep(action["sleep"])
            elif "wait_for" in action:
                try:
                    await asyncio.wait_for(self.wait_for(action["wait_for"], action.get("match", {})),
                                           WAIT_LIMIT)
                except asyncio.TimeoutError:
                    self.log.write({"ws": "timeout", "waiting_for": action["wait_for"]})
                    await self.ws.close(code=1011)
                    return
            elif "close" in action:
                self.closing = True
                await self.ws.close(code=int(action["close"]),
                                    message=action.get("reason", "").encode("utf-8"))
                return
            elif "drop" in action:
                request.transport.abort()
                return
            elif "wait_for_file" in action:
                if not await wait_for_text(action["wait_for_file"], action.get("contains", "")):
                    self.log.write({"ws": "timeout", "waiting_for": action["wait_for_file"]})
                    await self.ws.close(code=1011)
                    return
            elif "repeat" in action:
                try:
                    while not self.ws.closed:
                        await self.send(action["repeat"])
                        await asyncio.sleep(float(action.get("every", 1)))
                except (ConnectionError, RuntimeError):
                    pass
                return


async def wait_for_text(path, text):
    """Whether the file came to hold the text within FILE_WAIT_LIMIT."""
    deadline = asyncio.get_running_loop().time() + FILE_WAIT_LIMIT
    while asyncio.get_running_loop().time() < deadline:
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                if text in f.read():
                    return True
        except OSError:
            pass
        await asyncio.sleep(0.05)
    return False


def in_turn(entry, counts, name):
    """The entry for this request when the scenario lists one per request."""
    index = counts.get(name, 0)
    counts[name] = index + 1
    if isinstance(entry, list):
        return entry[min(index, len(entry) - 1)] if entry else None
    return entry


def make_app(opts):
    with open(opts.public_key, "rb") as f:
        public_key = serialization.load_pem_public_key(f.read())
    log = Log(opts.log)
    counts = {}

    async def device_self(request):
        body = await request.read()
        problems = check_request(opts, public_key, request.headers, body)
        try:
            action = json.loads(body).get("action")
        except (ValueError, AttributeError):
            action = None
        log.write(request_entry(request, body, problems))
        if problems:
            return web.json_response({"error": "unauthorized", "problems": problems}, status=401)
        scenario = load_scenario(opts.scenario)
        entry = scenario.get(action) or scenario.get("*")
        if isinstance(entry, dict) and "byToken" in entry:
            # One answer per token (the gate's credential), else "default".
            entry = entry["byToken"].get(json.loads(body).get("token"), entry.get("default"))
        if entry and entry.get("delay"):
            await asyncio.sleep(entry["delay"])
        return answer_from(entry, {"ok": True})

    def bridge_call(name, checker, default):
        async def handle(request):
            body = await request.read()
            problems = checker(opts, public_key, request.headers, body) if checker else []
            log.write(request_entry(request, body, problems))
            if problems:
                return web.json_response({"error": "unauthorized", "problems": problems}, status=401)
            entry = in_turn(load_scenario(opts.scenario).get(name), counts, name)
            if entry and entry.get("delay"):
                await asyncio.sleep(entry["delay"])
            return answer_from(entry, default)
        return handle

    async def device_control(request):
        log.write({"path": request.path, "query": request.query_string,
                   "headers": {name: value for name, value in request.headers.items()},
                   "header_order": [name.decode("latin-1") for name, _ in request.raw_headers]})
        scenario = in_turn(load_scenario(opts.scenario).get("deviceControl", {}), counts,
                           "deviceControl") or {}
        if scenario.get("delay"):
            await asyncio.sleep(scenario["delay"])
        if "refuse" in scenario:
            return answer_from(scenario["refuse"], {})
        ws = web.WebSocketResponse(autoping=True, max_msg_size=0)
        await ws.prepare(request)
        socket = Socket(ws, scenario, log)
        actor = asyncio.create_task(socket.act(request))
        try:
            await socket.read()
            if socket.closing:
                # The reader stops first when this side closes; let the close frame go out.
                await actor
        finally:
            actor.cancel()
        return ws

    app = web.Application()
    app.router.add_route("POST", "/{prefix:.*}device_self", device_self)
    app.router.add_route("POST", "/{prefix:.*}user_getsession",
                         bridge_call("user_getsession", check_session_request,
                                     {"sessionid": "session-1", "sessionhash": "hash-1"}))
    app.router.add_route("POST", "/{prefix:.*}registerPelworthWakeTarget",
                         bridge_call("registerPelworthWakeTarget", None, {"status": "active"}))
    app.router.add_route("POST", "/{prefix:.*}notifyAgentSession",
                         bridge_call("notifyAgentSession", None, {"ok": True}))
    for name in ("pelworthUserTicket", "fulfilPelworthWake"):
        app.router.add_route("POST", "/{prefix:.*}" + name, bridge_call(name, None, {"ok": True}))
    app.router.add_route("GET", "/{prefix:.*}getPelworthClientData",
                         bridge_call("getPelworthClientData", None, {"ok": True}))
    for name in ("getLumoLinks", "lumoLinkTicket", "requestPelworthWake", "reportLumoLinkState"):
        default = None if name == "getLumoLinks" else {"ok": True}
        app.router.add_route("POST", "/{prefix:.*}" + name,
                             bridge_call(name, signed_call_checker(name), default))
    app.router.add_route("GET", "/{prefix:.*}deviceControl", device_control)
    return app


async def serve(opts):
    context = None
    if opts.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(opts.cert, opts.key)
    runner = web.AppRunner(make_app(opts), access_log=None)
    await runner.setup()
    # Open sockets are not waited for at the end.
    site = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=context, shutdown_timeout=1.0)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    print(f"PORT {port}", flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    if opts.stop_with_stdin:
        def stdin_ready():
            if not sys.stdin.buffer.read1(4096):
                stop.set()
        loop.add_reader(sys.stdin.fileno(), stdin_ready)
    await stop.wait()
    await runner.cleanup()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", help="serve HTTPS with this certificate (PEM); plain HTTP without")
    parser.add_argument("--key")
    parser.add_argument("--public-key", required=True, help="the device's public key (PEM)")
    parser.add_argument("--api-key", required=True)
    parser.add_argument("--device-id", required=True)
    parser.add_argument("--user-id", required=True)
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--stop-with-stdin", action="store_true")
    opts = parser.parse_args()
    if bool(opts.cert) != bool(opts.key):
        parser.error("--cert and --key go together")
    asyncio.run(serve(opts))
    return 0


if __name__ == "__main__":
    sys.exit(main())

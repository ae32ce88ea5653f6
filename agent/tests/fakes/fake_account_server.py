#!/usr/bin/python3
"""Stand-in for the account server on loopback, over plain HTTP.

Every request must carry the anon key (--anon-key) in its "apikey" header,
else it is answered 401. The bearer of "Authorization: Bearer <token>" is the
caller's sign-in. Every request is appended to the log file as one JSON line
{"method", "path", "apikey", "authorization", "content_type", "body"}.

The answers come from the scenario file, read anew for each request:
  "users":   {token: user id}            GET /auth/v1/user answers 200
                                         {"id": user id, ...}
             {token: {"status", "body"}} that answer as it is
             unknown token               401
  "reach":   {token: {device: true|false|{"status", "body"}}}
             POST /rest/v1/rpc/agent_session_may_reach with {"p_install"}:
             the body "true" or "false" (default false); a token that is not
             a known user gets 401
  "tickets": {hash: {"device", "status", "json"|"body"}}
             POST /rest/v1/rpc/agent_ticket_check with {"p_hash", "p_device"}
             from a known user: the entry when its device (if given) is
             p_device, else 200 {"ok": false}
  "delay":   seconds to wait before every answer

Prints "PORT <n>" on standard output once it listens; stops on SIGTERM/SIGINT
or when its standard input ends.
"""

import argparse
import asyncio
import json
import signal
import sys

from aiohttp import web


def read_scenario(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def answer(entry, default_status=200):
    status = entry.get("status", default_status)
    if "json" in entry:
        return web.Response(status=status, text=json.dumps(entry["json"]), content_type="application/json")
    return web.Response(status=status, text=entry.get("body", ""), content_type="application/json")


def make_app(opts):
    async def handle(request):
        raw = await request.read()
        with open(opts.log, "a", encoding="utf-8") as log:
            log.write(json.dumps({
                "method": request.method,
                "path": request.path,
                "apikey": request.headers.get("apikey"),
                "authorization": request.headers.get("Authorization"),
                "content_type": request.headers.get("Content-Type"),
                "body": raw.decode("utf-8", "replace"),
            }) + "\n")
        scenario = read_scenario(opts.scenario)
        if scenario.get("delay"):
            await asyncio.sleep(scenario["delay"])
        if request.headers.get("apikey") != opts.anon_key:
            return web.json_response({"message": "Invalid API key"}, status=401)
        auth = request.headers.get("Authorization", "")
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else None
        users = scenario.get("users", {})
        user = users.get(token) if token is not None else None

        if request.method == "GET" and request.path == "/auth/v1/user":
            if isinstance(user, str):
                return web.json_response({"id": user, "aud": "authenticated", "role": "authenticated"})
            if isinstance(user, dict):
                return answer(user)
            return web.json_response({"msg": "invalid JWT"}, status=401)

        if request.method == "POST" and request.path.startswith("/rest/v1/rpc/"):
            if not isinstance(user, str):
                return web.json_response({"message": "JWT expired"}, status=401)
            try:
                args = json.loads(raw or b"null")
            except ValueError:
                return web.json_response({"message": "bad JSON"}, status=400)
            if not isinstance(args, dict):
                return web.json_response({"message": "bad arguments"}, status=400)
            name = request.path[len("/rest/v1/rpc/"):]
            if name == "agent_session_may_reach":
                entry = scenario.get("reach", {}).get(token, {}).get(args.get("p_install"), False)
                if isinstance(entry, dict):
                    return answer(entry)
                return web.Response(text="true" if entry is True else "false", content_type="application/json")
            if name == "agent_ticket_check":
                entry = scenario.get("tickets", {}).get(args.get("p_hash"))
                if isinstance(entry, dict) and entry.get("device", args.get("p_device")) == args.get("p_device"):
                    return answer(entry)
                return web.json_response({"ok": False})
        return web.json_response({"message": "no such route"}, status=404)

    app = web.Application(client_max_size=1 << 20)
    app.router.add_route("*", "/{tail:.*}", handle)
    return app


async def serve(opts):
    runner = web.AppRunner(make_app(opts), access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0, shutdown_timeout=1.0)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    print(f"PORT {port}", flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)

    def stdin_ready():
        if not sys.stdin.buffer.read1(4096):
            stop.set()
    loop.add_reader(sys.stdin.fileno(), stdin_ready)
    await stop.wait()
    await runner.cleanup()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--anon-key", required=True)
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--log", required=True)
    opts = parser.parse_args()
    asyncio.run(serve(opts))
    return 0


if __name__ == "__main__":
    sys.exit(main())

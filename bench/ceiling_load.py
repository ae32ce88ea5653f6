"""The callers of bench/ceiling.sh, one kind per process. Each runs until the
file `stop` exists in WORK, counts only what happened before `term` (the
agent's stop) exists there, and writes its figures to WORK/<kind>.json.

    ceiling_load.py output   WORK SESSION TOKEN...  16 connections per token: half
                                                    never read, half read whole answers
    ceiling_load.py attach   WORK SESSION TOKEN...  16 attachments per token that send
                                                    small frames and never read
    ceiling_load.py v1       WORK TOKEN             16 v1 lists at once, looping
    ceiling_load.py watch    WORK TOKEN HONEST STALLED...
                                                    4 honest watchers of HONEST, 12
                                                    stalled ones spread over STALLED
    ceiling_load.py bodies   WORK TOKEN...          16 connections per token, each
                                                    posting 1 MiB bodies of [{},{},...]
                                                    (all but the last byte, then the
                                                    last bytes together), looping
    ceiling_load.py unfinished WORK TOKEN...        3 attachments per token, each
                                                    beginning a message (a text frame,
                                                    FIN clear) and sending it on in
                                                    one-byte continuations, never the
                                                    last, while answering pings; again
                                                    once the agent ends it
    ceiling_load.py first    WORK TOKEN             an attach every 2 s: the time to its
                                                    first frame
    ceiling_load.py owner    WORK TOKEN SESSION     detect every second; one attach
    ceiling_load.py memory   WORK PID               VmRSS 5 times a second; ends the
                                                    agent past 1 GiB; notes the first
                                                    sample at or above 192 MiB
"""
import asyncio, base64, http.client, json, os, socket, struct, sys, threading, time

HOST, PORT = "127.0.0.1", 1177
kind, work = sys.argv[1], sys.argv[2]
args = sys.argv[3:]
counts_lock = threading.Lock()
figures = {"answered": 0, "refused": 0, "ended": 0, "statuses": {}}


def stopping():
    return os.path.exists(os.path.join(work, "stop"))


def before_term():
    return not os.path.exists(os.path.join(work, "term"))


def note(outcome, status=None):
    """Counts a request's outcome (answered, refused, ended) while the agent runs."""
    if not before_term():
        return
    with counts_lock:
        figures[outcome] += 1
        if status is not None:
            figures["statuses"][str(status)] = figures["statuses"].get(str(status), 0) + 1


def finish():
    with open(os.path.join(work, kind + ".json.tmp"), "w") as f:
        json.dump(figures, f)
    os.replace(os.path.join(work, kind + ".json.tmp"), os.path.join(work, kind + ".json"))


def peer_closed(s):
    """Whether the agent has closed a socket we do not read (TCP_INFO's state)."""
    try:
        state = s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0]
    except OSError:
        return True
    return state != 1  # not ESTABLISHED: CLOSE_WAIT after its FIN, CLOSE after a reset


def status_of_held(s):
    """The status of what a never-reading socket was sent, peeked at when it ends."""
    try:
        s.setblocking(False)
        head = s.recv(16, socket.MSG_PEEK)
        return int(head.split()[1]) if head.startswith(b"HTTP/1.1 ") else None
    except (OSError, ValueError, IndexError):
        return None


def get_loop(token, path, check=None, timeout=300):
    """Asks `path` again and again, reading every answer whole."""
    while not stopping():
        began = time.monotonic()
        try:
            conn = http.client.HTTPConnection(HOST, PORT, timeout=timeout)
            conn.request("GET", path, headers={"x-telvoro-account": token})
            answer = conn.getresponse()
            body = answer.read()
            conn.close()
            if answer.status == 200:
                note("answered", 200)
                with counts_lock:
                    figures["slowest"] = max(figures.get("slowest", 0), time.monotonic() - began)
                    figures["largest"] = max(figures.get("largest", 0), len(body))
                    if check is not None and check not in body and before_term():
                        figures["wrong"] = figures.get("wrong", 0) + 1
            else:
                note("refused", answer.status)
                time.sleep(1)
        except Exception as e:  # noqa: BLE001 - a bench counts every failure
            note("ended", type(e).__name__)
            time.sleep(1)


def held_requests(tokens, path, per_token):
    """Requests sent and never read; one asked again once the agent ends it."""
    def open_one(token):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(10)
        s.connect((HOST, PORT))
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: {HOST}\r\nx-telvoro-account: {token}\r\n\r\n".encode())
        return s

    held = []
    for token in tokens:
        for _ in range(per_token):
            try:
                held.append([token, open_one(token)])
            except OSError as e:
                note("ended", type(e).__name__)
                held.append([token, None])
    while not stopping():
        time.sleep(1)
        for entry in held:
            token, s = entry
            if s is not None and not peer_closed(s):
                continue
            if s is not None:
                status = status_of_held(s)
                note("refused" if status not in (None, 200) else "ended", status or "closed")
                s.close()
            try:
                entry[1] = open_one(token)
            except OSError as e:
                note("ended", type(e).__name__)
                entry[1] = None
    for _, s in held:
        if s is not None:
            s.close()


def ws_frame(payload, opcode=0x1, fin=True):
    mask = os.urandom(4)
    first = (0x80 if fin else 0) | opcode
    head = bytes([first, 0x80 | len(payload)]) if len(payload) < 126 else \
        bytes([first, 0xFE]) + struct.pack("!H", len(payload))
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def ws_open(token, rcvbuf=None, timeout=30):
    """A raw WebSocket on /agent/attach: (socket, status of the upgrade's answer)."""
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(timeout)
    s.connect((HOST, PORT))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /agent/attach HTTP/1.1\r\nHost: {HOST}:{PORT}\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
               f"x-telvoro-account: {token}\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:  # a byte at a time: nothing after the head is taken
        byte = s.recv(1)
        if not byte:
            raise ConnectionError("closed before the upgrade's answer")
        head += byte
    return s, int(head.split()[1])


def admitted_attachment(token, rcvbuf=None):
    """A WebSocket the agent upgraded, counted; None (after a pause) when refused."""
    s, status = ws_open(token, rcvbuf=rcvbuf)
    if status != 101:
        note("refused", status)
        s.close()
        time.sleep(1)
        return None
    note("answered", 101)
    return s


def spamming_attachment(token, session):
    """Attaches, then sends small input frames without pause and reads nothing."""
    # ATTACH_MESSAGE_BYTES=n: valid input messages of about n bytes each (at most 65 535) in place of small ones.
    size = min(int(os.environ.get("ATTACH_MESSAGE_BYTES", "0")), 65535)
    if size > 40:
        inputs = ws_frame(json.dumps({"type": "input", "data": "x" * (size - 30)}).encode()) * 4
    else:
        inputs = ws_frame(json.dumps({"type": "input", "data": "x"}).encode()) * 256
    while not stopping():
        try:
            s = admitted_attachment(token, rcvbuf=4096)
            if s is None:
                continue
            s.sendall(ws_frame(json.dumps({"type": "attach", "sessionId": session}).encode()))
            s.settimeout(1)
            sent = 0
            while not stopping():
                try:
                    # Whole frames only: a write cut short goes on where it stopped.
                    sent = (sent + s.send(inputs[sent:])) % len(inputs)
                except socket.timeout:
                    if peer_closed(s):
                        raise ConnectionError("closed by the agent")
            s.close()
        except Exception as e:  # noqa: BLE001
            note("ended", type(e).__name__)
            time.sleep(1)


def unfinished_attachment(token):
    """Begins a message and never finishes it, reading what comes and
    answering pings; how long each message lived goes to the figures."""
    begun = ws_frame(b'{"type":"attach","sessionId":"', fin=False)
    filler = ws_frame(b"x", opcode=0x0, fin=False) * 1000
    while not stopping():
        try:
            s = admitted_attachment(token)
            if s is None:
                continue
            began = time.monotonic()
            s.sendall(begun)
            for _ in range(64):  # 64 000 bytes of the 65 536 a message may hold
                s.sendall(filler)
            s.settimeout(1)
            closed = False
            while not stopping() and not closed:
                try:
                    head = s.recv(2)
                except socket.timeout:
                    continue
                if len(head) < 2:
                    break
                payload = s.recv(head[1] & 0x7F) if head[1] & 0x7F else b""
                if head[0] & 0x0F == 0x9:
                    s.sendall(ws_frame(payload, opcode=0xA))
                closed = head[0] & 0x0F == 0x8
            if before_term() and not stopping():
                with counts_lock:
                    figures.setdefault("lived", []).append(time.monotonic() - began)
            note("ended", "closed" if closed else "reset")
            s.close()
        except Exception as e:  # noqa: BLE001
            note("ended", type(e).__name__)
            time.sleep(1)


def unfinished():
    run_threads([(unfinished_attachment, (token,)) for token in args for _ in range(3)])
    lived = sorted(figures.pop("lived", []))
    figures["lived"] = {"count": len(lived), "longest": lived[-1] if lived else None,
                        "median": lived[len(lived) // 2] if lived else None}


def first():
    """The honest member's attach: the time from its attach frame to the
    agent's first frame back, every 2 s."""
    token = args[0]
    took = []
    while not stopping() and before_term():
        began = time.monotonic()
        try:
            s, status = ws_open(token, timeout=10)
            s.sendall(ws_frame(json.dumps({"type": "attach", "sessionId": "none"}).encode()))
            answer = s.recv(2)
            took.append(time.monotonic() - began if answer else float("inf"))
            s.close()
        except Exception:  # noqa: BLE001
            took.append(float("inf"))
        time.sleep(max(0.0, 2 - (time.monotonic() - began)))
    answered = sorted(t for t in took if t != float("inf"))
    figures["first"] = {"asked": len(took), "slowest": answered[-1] if answered else None,
                        "median": answered[len(answered) // 2] if answered else None,
                        "over2": sum(t > 2 for t in took), "none_in_10s": len(took) - len(answered)}


def run_threads(targets):
    threads = [threading.Thread(target=t, args=a) for t, a in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def output():
    session, tokens = args[0], args[1:]
    path = f"/agent/devices/local/sessions/{session}/output?since=0"
    targets = [(held_requests, (tokens, path, 8))]
    targets += [(get_loop, (token, path)) for token in tokens for _ in range(8)]
    run_threads(targets)


def attach():
    session, tokens = args[0], args[1:]
    run_threads([(spamming_attachment, (token, session)) for token in tokens for _ in range(16)])


def body_loop(token):
    """Posts 1 MiB bodies of empty objects on a member's route, again and again."""
    body = b"[" + b",".join([b"{}"] * (2 ** 20 // 3)) + b"]"
    head = (f"POST /agent/devices/local/sessions HTTP/1.1\r\nHost: {HOST}\r\nx-telvoro-account: {token}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode()
    while not stopping():
        try:
            with socket.create_connection((HOST, PORT), timeout=60) as s:
                s.sendall(head + body[:-1])
                s.sendall(body[-1:])
                answer = b""
                while b"\r\n" not in answer:
                    piece = s.recv(4096)
                    if not piece:
                        break
                    answer += piece
            status = int(answer.split()[1]) if answer.startswith(b"HTTP/1.1 ") else None
            note("answered" if status is not None and status < 300 else "refused" if status else "ended",
                 status or "closed")
        except Exception as e:  # noqa: BLE001 - a bench counts every failure
            note("ended", type(e).__name__)
            time.sleep(0.2)


def bodies():
    run_threads([(body_loop, (token,)) for token in args for _ in range(16)])


def v1():
    lists = int(os.environ.get("V1_LISTS", "16"))
    run_threads([(get_loop, (args[0], "/agent/automation/v1", b'"pendingMessages":200000', 1800))] * lists)


def watch():
    import websockets
    from line_tally import LineTally
    token, honest, stalled = args[0], args[1], args[2:]

    def connect():
        return websockets.connect(f"ws://{HOST}:{PORT}/agent/attach", open_timeout=30, close_timeout=2,
                                  extra_headers={"x-telvoro-account": token}, max_size=2 ** 22,
                                  ping_interval=20, ping_timeout=None, max_queue=1)

    async def reader(tally):
        """Reads all it gets; attaches again (live output only) when turned away or let go."""
        began = time.monotonic()
        while not stopping() and before_term():
            try:
                async with connect() as ws:
                    await ws.send(json.dumps({"type": "attach", "sessionId": honest, "since": 10 ** 15}))
                    while True:
                        frame = json.loads(await ws.recv())
                        if frame.get("type") == "output":
                            if tally.first is None:
                                tally.first = time.monotonic() - began
                            tally.take(frame.get("data", ""), time.time())
                        elif frame.get("type") in ("exit", "error"):
                            if before_term():
                                tally.errors.append(f"{frame.get('type')} {frame.get('code', '')}".strip())
                            break
            except websockets.exceptions.InvalidStatusCode as e:
                if before_term():
                    tally.refused[e.status_code] = tally.refused.get(e.status_code, 0) + 1
            except Exception as e:  # noqa: BLE001
                if before_term():
                    tally.errors.append(type(e).__name__)
            await asyncio.sleep(1)

    stalled_sockets = []

    async def staller(session):
        """Attaches (again, when turned away), then reads nothing more, pinging every 20 s."""
        while not stopping():
            try:
                async with connect() as ws:
                    await ws.send(json.dumps({"type": "attach", "sessionId": session, "since": 10 ** 15}))
                    await ws.recv()
                    stalled_sockets.append(ws.transport.get_extra_info("socket"))
                    while not stopping():
                        await asyncio.sleep(0.5)
                    ws.transport.abort()
                    return
            except websockets.exceptions.InvalidStatusCode:
                await asyncio.sleep(1)
            except Exception:  # noqa: BLE001 - the agent let it go; the log says when
                return

    async def main():
        asyncio.get_running_loop().set_exception_handler(
            lambda loop, context: None if "never retrieved" in context.get("message", "")
            else loop.default_exception_handler(context))
        tallies = [LineTally() for _ in range(4)]
        for t in tallies:
            t.errors, t.refused, t.first, t.behind = [], {}, None, 0.0
        tasks = [asyncio.create_task(reader(t)) for t in tallies]
        tasks += [asyncio.create_task(staller(stalled[n % len(stalled)])) for n in range(12)]
        # The honest ones' lag counts how long nothing came, too.
        while not stopping() and before_term():
            await asyncio.sleep(0.25)
            now = time.time()
            for t in tallies:
                if t.last_stamp is not None:
                    t.behind = max(t.behind, now - t.last_stamp)
        # Seen from the stalled side, without reading: still established?
        figures["stalled"] = len(stalled_sockets)
        figures["stalled_open"] = sum(not peer_closed(s) for s in stalled_sockets)
        figures["honest"] = [{"lost": t.lost, "disorder": t.disorder, "lag": max(t.most_lag, t.behind),
                              "lines": t.last, "ended": t.errors, "refused": t.refused,
                              "first": t.first} for t in tallies]
        finish()
        while not stopping():
            await asyncio.sleep(0.25)
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)

    asyncio.run(main())


def owner():
    token, session = args
    took, failures = [], {}

    def attach_once():
        began = time.monotonic()
        try:
            s, status = ws_open(token)
            s.sendall(ws_frame(json.dumps({"type": "attach", "sessionId": session}).encode()))
            first = s.recv(65536)
            figures["attach"] = {"status": status, "seconds": time.monotonic() - began, "first": len(first)}
            s.settimeout(1)
            pinged = time.monotonic()
            while not stopping():  # reads all it is sent, pinging every 20 s
                if time.monotonic() - pinged > 20:
                    s.sendall(ws_frame(b"", opcode=0x9))
                    pinged = time.monotonic()
                try:
                    if not s.recv(1 << 20):
                        figures["attach"]["ended"] = before_term()
                        break
                except socket.timeout:
                    pass
            s.close()
        except Exception as e:  # noqa: BLE001
            figures["attach"] = {"error": type(e).__name__, "seconds": time.monotonic() - began}

    attacher = threading.Thread(target=attach_once)
    attacher.start()
    while not stopping() and before_term():
        began = time.monotonic()
        try:
            conn = http.client.HTTPConnection(HOST, PORT, timeout=30)
            conn.request("GET", "/agent/cli/detect", headers={"x-telvoro-account": token})
            status = conn.getresponse().status
            conn.close()
        except (OSError, http.client.HTTPException) as e:
            status = type(e).__name__
        if before_term():
            took.append(time.monotonic() - began if status == 200 else float("inf"))
            if status != 200:
                failures[str(status)] = failures.get(str(status), 0) + 1
        time.sleep(max(0.0, 1 - (time.monotonic() - began)))
    figures["detect"] = {"asked": len(took), "slowest": max([t for t in took if t != float("inf")], default=0), "over5": sum(t > 5 for t in took),
                         "failed": failures}
    attacher.join()


def memory():
    """Samples until the agent is gone, its stop included; the figures of the
    run itself are those before `term`."""
    pid = int(args[0])
    start, peak, series, hwm = time.monotonic(), 0, [], 0
    while not stopping():
        try:
            with open(f"/proc/{pid}/status") as f:
                status = dict(line.split(None, 2)[:2] for line in f if len(line.split()) > 1)
        except OSError:
            break
        status = {k.rstrip(":"): v for k, v in status.items()}
        if status.get("State") == "Z":
            break
        rss, hwm = int(status.get("VmRSS", 0)), int(status.get("VmHWM", hwm))
        now = time.monotonic() - start
        if rss > peak:
            peak, figures["peak_at"] = rss, now
        if rss >= 192 * 1024 and "mark_at" not in figures:
            figures["mark_at"], figures["mark_wall"], figures["mark_kib"] = now, time.time(), rss
        if before_term():
            figures["run_hwm_kib"] = hwm
        if not series or now - series[-1][0] >= 5:
            series.append((round(now), rss // 1024))
        if rss > 1024 * 1024:
            figures["guarded_at"] = now
            os.kill(pid, 9)
            break
        time.sleep(0.2)
    figures.update(peak_kib=peak, hwm_kib=hwm, series=series)


{"output": output, "attach": attach, "bodies": bodies, "v1": v1, "watch": watch, "owner": owner, "memory": memory,
 "unfinished": unfinished, "first": first}[kind]()
if kind != "watch":
    finish()

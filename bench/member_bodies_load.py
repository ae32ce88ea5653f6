"""The callers of bench/member_bodies.sh, one kind per process. Each runs until
the file `stop` exists in WORK and writes its figures to WORK/<kind>.json.

    member_bodies_load.py bodies WORK SHAPE PAUSE TOKEN...
        16 connections per token, each sending a body of 1 MiB (SHAPE `objects`:
        [{},{},...]; `keys`: an object of random keys; `bracket` and `stray`:
        [{},...,{}]] and [{},...,{},x], JSON but for the end) on a member route: all
        but its last byte, then the last byte, again and again, PAUSE seconds
        apart
    member_bodies_load.py requests WORK SHAPE TOKEN...
        16 connections per token, each asking again and again as soon as it
        is answered (SHAPE `query`: a member list with a query of about 4 000
        parameters, the head near its 16 KiB limit; `headers`: the same list
        with 60 headers of 240 bytes; `lists`: the automations and v1 lists
        in turn, plain); from 10.77.0.10 on to 10.77.0.1, local addresses of
        the caller's network namespace
    member_bodies_load.py knock WORK
        16 connections to 127.0.0.1 without a credential, each closed at once
        and opened again, as fast as they go (run as another local account)
    member_bodies_load.py detect WORK TOKEN
        the owner's GET /agent/cli/detect every second
"""
import http.client, json, os, random, socket, sys, threading, time

HOST, PORT = "127.0.0.1", 1177
BODY_BYTES = 1048576
kind, work = sys.argv[1], sys.argv[2]
args = sys.argv[3:]
lock = threading.Lock()
figures = {"answered": 0, "failed": 0, "statuses": {}}


def stopping():
    return os.path.exists(os.path.join(work, "stop"))


def finish():
    with open(os.path.join(work, kind + ".json.tmp"), "w") as f:
        json.dump(figures, f)
    os.replace(os.path.join(work, kind + ".json.tmp"), os.path.join(work, kind + ".json"))


def body_of(shape):
    if shape == "objects":
        items = (BODY_BYTES - 2) // 3
        return b"[" + b"{}," * (items - 1) + b"{}" + b" " * (BODY_BYTES - 2 - 3 * items + 1) + b"]"
    if shape in ("bracket", "stray"):  # JSON but for the end
        end = b"]]" if shape == "bracket" else b",x]"
        items = (BODY_BYTES - 1 - len(end)) // 3
        return b"[" + b"{}," * (items - 1) + b"{}" + b" " * (BODY_BYTES - 1 - len(end) - 3 * items + 1) + end
    parts, size = [], 1
    while size + 24 < BODY_BYTES:
        part = '"k%016x":0,' % random.getrandbits(64)
        parts.append(part)
        size += len(part)
    text = "{" + "".join(parts) + '"end":0}'
    return text.encode() + b" " * (BODY_BYTES - len(text))


def note(status):
    with lock:
        figures["answered" if isinstance(status, int) else "failed"] += 1
        figures["statuses"][str(status)] = figures["statuses"].get(str(status), 0) + 1


def send_bodies(token, source, body, pause):
    head = ("POST /agent/devices/local/start HTTP/1.1\r\nHost: 127.0.0.1\r\nx-telvoro-account: %s\r\n"
            "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % (token, len(body))).encode()
    while not stopping():
        began = time.monotonic()
        try:
            s = socket.create_connection((HOST, PORT), timeout=60, source_address=(source, 0))
            s.sendall(head + body[:-1])
            s.sendall(body[-1:])
            answer = b""
            while not answer.endswith(b"}"):
                piece = s.recv(65536)
                if not piece:
                    break
                answer += piece
            s.close()
            note(int(answer.split()[1]) if answer.startswith(b"HTTP/1.1 ") else "no answer")
        except (OSError, ValueError, IndexError) as e:
            note(type(e).__name__)
            time.sleep(0.2)  # a connection turned away is not tried again at once
        time.sleep(max(0.0, pause - (time.monotonic() - began)))


def bodies():
    shape, pause, tokens = args[0], float(args[1]), args[2:]
    body = body_of(shape)
    # Each account from an address of its own, none the owner's.
    threads = [threading.Thread(target=send_bodies, args=(t, f"127.0.0.{10 + n}", body, pause))
               for n, t in enumerate(tokens) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def request_heads(shape, token):
    if shape == "query":
        query = "&".join("p%d=" % n for n in range(3000))
        return [("GET /agent/automations?%s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nx-telvoro-account: %s\r\n\r\n"
                 % (query[:15000], token)).encode()]
    if shape == "headers":
        extra = "".join("x-filler-%02d: %s\r\n" % (n, "v" * 240) for n in range(60))
        return [("GET /agent/automations HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nx-telvoro-account: %s\r\n%s\r\n"
                 % (token, extra)).encode()]
    return [("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nx-telvoro-account: %s\r\n\r\n" % (path, token)).encode()
            for path in ("/agent/automations", "/agent/automation/v1")]


def ask_again(heads, source, target):
    n = 0
    while not stopping():
        head = heads[n % len(heads)]
        n += 1
        try:
            s = socket.create_connection((target, PORT), timeout=60, source_address=(source, 0))
            s.sendall(head)
            answer = b""
            while True:
                piece = s.recv(65536)
                if not piece:
                    break
                if len(answer) < 64:  # the status line is all that is looked at
                    answer += piece[:64]
            s.close()
            note(int(answer.split()[1]) if answer.startswith(b"HTTP/1.1 ") else "no answer")
        except (OSError, ValueError, IndexError) as e:
            note(type(e).__name__)
            time.sleep(0.2)


def requests():
    # Each account from a LAN address of its own (all of loopback is one
    # address to the agent, the owner's), to the agent's LAN address.
    shape, tokens = args[0], args[1:]
    threads = [threading.Thread(target=ask_again, args=(request_heads(shape, t), f"10.77.0.{10 + n}", "10.77.0.1"))
               for n, t in enumerate(tokens) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def knock_loop():
    while not stopping():
        try:
            socket.create_connection((HOST, PORT), timeout=10).close()
            note("opened")
        except OSError as e:
            note(type(e).__name__)


def knock():
    threads = [threading.Thread(target=knock_loop) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def detect():
    token = args[0]
    took, failures = [], {}
    while not stopping():
        began = time.monotonic()
        try:
            conn = http.client.HTTPConnection(HOST, PORT, timeout=30)
            conn.request("GET", "/agent/cli/detect", headers={"x-telvoro-account": token})
            status = conn.getresponse().status
            conn.close()
        except (OSError, http.client.HTTPException) as e:
            status = type(e).__name__
        if not took:
            open(os.path.join(work, "detect.started"), "w").close()
        if not stopping():
            took.append(time.monotonic() - began if status == 200 else float("inf"))
            if status != 200:
                failures[str(status)] = failures.get(str(status), 0) + 1
        time.sleep(max(0.0, 1 - (time.monotonic() - began)))
    answered = sorted(t for t in took if t != float("inf"))
    figures["detect"] = {"asked": len(took), "slowest": answered[-1] if answered else 0,
                         "median": answered[len(answered) // 2] if answered else 0,
                         "over5": sum(t > 5 for t in took), "failed": failures}


{"bodies": bodies, "requests": requests, "knock": knock, "detect": detect}[kind]()
finish()

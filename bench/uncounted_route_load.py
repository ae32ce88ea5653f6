"""The members of bench/uncounted_route.sh: 16 connections per token, each
sending a body of 1 MiB that is JSON but for its last byte ([{},...,{}]] or
[{},...,{},x]) on a member route, again and again, until the file `stop`
exists in WORK; their answers by status go to WORK/bodies.json.

    uncounted_route_load.py WORK TOKEN...
"""
import json, os, socket, sys, threading, time

HOST, PORT = "127.0.0.1", 1177
BODY_BYTES = 1048576
work, tokens = sys.argv[1], sys.argv[2:]
lock = threading.Lock()
figures = {"answered": 0, "failed": 0, "statuses": {}}


def stopping():
    return os.path.exists(os.path.join(work, "stop"))


def body_of(last):
    items = (BODY_BYTES - 1 - len(last)) // 3
    return b"[" + b"{}," * items + b" " * (BODY_BYTES - 1 - len(last) - 3 * items) + last


def note(status):
    with lock:
        figures["answered" if isinstance(status, int) else "failed"] += 1
        figures["statuses"][str(status)] = figures["statuses"].get(str(status), 0) + 1


def send(token, source, body):
    head = ("POST /agent/devices/local/start HTTP/1.1\r\nHost: 127.0.0.1\r\nx-telvoro-account: %s\r\n"
            "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % (token, len(body))).encode()
    while not stopping():
        try:
            s = socket.create_connection((HOST, PORT), timeout=60, source_address=(source, 0))
            s.sendall(head + body)
            answer = b""
            while True:
                piece = s.recv(65536)
                if not piece:
                    break
                answer += piece
            s.close()
            note(int(answer.split()[1]) if answer.startswith(b"HTTP/1.1 ") else "no answer")
        except (OSError, ValueError, IndexError) as e:
            note(type(e).__name__)
            time.sleep(0.2)  # a connection turned away is not tried again at once


bodies = [body_of(b"{}]]"), body_of(b"{},x]")]
# Each account from an address of its own, none the owner's.
threads = [threading.Thread(target=send, args=(t, f"127.0.0.{10 + n}", bodies[i % 2]))
           for n, t in enumerate(tokens) for i in range(16)]
for t in threads:
    t.start()
for t in threads:
    t.join()
with open(os.path.join(work, "bodies.json.tmp"), "w") as f:
    json.dump(figures, f)
os.replace(os.path.join(work, "bodies.json.tmp"), os.path.join(work, "bodies.json"))

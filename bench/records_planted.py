#!/usr/bin/env python3
"""Running records a home's user plants in a sessions folder, each naming a
socket of its own that this one process listens on: "silent" ones accept and
never answer; "flood" ones answer the mirror's attach and send MIB megabytes of
output at once. Prints READY once every socket listens; runs until killed.

    records_planted.py <sessions folder> <count> silent|flood [MiB]
"""
import json
import os
import selectors
import socket
import sys
import threading
import time
import uuid


def plant(folder, count):
    os.makedirs(folder, mode=0o700, exist_ok=True)
    now = int(time.time())
    listeners = []
    for n in range(count):
        hid = str(uuid.uuid4())
        record = {"schema": 1, "hid": hid, "sessionId": f"planted-{n}", "cli": "claude", "label": "planted",
                  "cwd": "/", "origin": "agent", "startedBy": "planted", "bypass": False, "holderPid": os.getpid(),
                  "childPid": 0, "startedAt": now, "lastActivity": now, "state": "running", "exitCode": None,
                  "clients": 0, "cols": 80, "rows": 24, "version": "planted"}
        path = os.path.join(folder, hid + ".json")
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            json.dump(record, f)
        listener = socket.socket(socket.AF_UNIX)
        sock = os.path.join(folder, hid + ".sock")
        listener.bind(sock)
        os.chmod(sock, 0o600)
        listener.listen(64)
        listeners.append(listener)
    return listeners


def flood(client, mib):
    try:
        line = b""
        while not line.endswith(b"\n"):
            got = client.recv(4096)
            if not got:
                return
            line += got
        client.sendall(b'{"type":"attached","cols":80,"rows":24}\n')
        data = "x" * 65536
        for seq in range(1, mib * 16 + 1):
            client.sendall(json.dumps({"data": data, "seq": seq, "type": "output"}, separators=(",", ":")).encode() + b"\n")
        while client.recv(65536):
            pass
    except OSError:
        pass
    finally:
        client.close()


def main():
    folder, count, shape = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    mib = int(sys.argv[4]) if len(sys.argv) > 4 else 8
    listeners = plant(folder, count)
    print("READY", flush=True)
    selector = selectors.DefaultSelector()
    for listener in listeners:
        selector.register(listener, selectors.EVENT_READ)
    held = []  # the silent ones' connections, kept open and never answered
    while True:
        for key, _ in selector.select():
            client, _ = key.fileobj.accept()
            if shape == "flood":
                threading.Thread(target=flood, args=(client, mib), daemon=True).start()
            else:
                held.append(client)


if __name__ == "__main__":
    main()

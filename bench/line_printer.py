"""A busy tool for the benchmarks' held sessions: lines
"#<n>:<microseconds of the wall clock>:xxx", SIZE bytes with the line break,
RATE bytes a second for SECONDS; at the end it writes its last number and when
it printed it to `done` in its folder.

    line_printer.py RATE SECONDS SIZE
"""
import os, sys, time

rate, seconds, size = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
out = sys.stdout.buffer
start = time.monotonic()
n = 0
while True:
    elapsed = time.monotonic() - start
    if elapsed >= seconds:
        break
    due = int(rate * elapsed / size)
    if due > n:
        stamp = int(time.time() * 1e6)
        parts = []
        for k in range(n + 1, due + 1):
            head = f"#{k}:{stamp}:"
            parts.append(head + "x" * (size - len(head) - 1) + "\n")
        out.write("".join(parts).encode())
        out.flush()
        n = due
    time.sleep(0.005)
with open("done.tmp", "w") as f:
    f.write(f"{n} {int(time.time() * 1e6)}\n")
os.rename("done.tmp", "done")

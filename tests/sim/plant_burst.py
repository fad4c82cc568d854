#!/usr/bin/env python3
"""A plant woken after a stall with a burst of queued connections.

The plant runs with 48 descriptors and is stopped (SIGSTOP) while 400
clients connect to its two units over loopback; all but the last 10 give up
and close before it wakes. On SIGCONT the plant must serve the 10 still
waiting, without running out of descriptors (the ones that gave up are
closed as they are taken), and its summary lines must count every
connection, naming what they count.
Usage: plant_burst.py SIMULATOR
"""
import os
import re
import resource
import signal
import socket
import subprocess
import sys

DESCRIPTORS = 48
CLIENTS = 400
WAITING = 10
# FC 04, Ch.1 (2 registers): a 13-byte answer.
REQUEST = bytes([0, 1, 0, 0, 0, 6, 1, 4, 0, 0, 0, 2])
ANSWER_LENGTH = 13
HANG_GUARD_S = 60  # only against a hang, never a speed bound


def limit():
    resource.setrlimit(resource.RLIMIT_NOFILE, (DESCRIPTORS, DESCRIPTORS))


def main():
    sim = sys.argv[1]
    plant = subprocess.Popen(
        [sim, "--listen", "127.0.0.1", "--port", "0", "--units", "2"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, preexec_fn=limit)
    failures = []
    try:
        first_line = plant.stdout.readline()
        m = re.match(r"listening on 127\.0\.0\.1:(\d+)-(\d+) \(2 units\)$", first_line.strip())
        if not m:
            print(f"FAIL: no listening line: {first_line!r}")
            return 1
        first = int(m.group(1))
        os.kill(plant.pid, signal.SIGSTOP)
        clients = []
        for i in range(CLIENTS):
            # The kernel completes the handshake for a stopped listener.
            c = socket.create_connection(("127.0.0.1", first + i % 2), timeout=HANG_GUARD_S)
            clients.append(c)
        for c in clients[:-WAITING]:
            c.close()
        waiting = clients[-WAITING:]
        os.kill(plant.pid, signal.SIGCONT)
        for n, c in enumerate(waiting):
            c.sendall(REQUEST)
            got = b""
            try:
                while len(got) < ANSWER_LENGTH:
                    part = c.recv(ANSWER_LENGTH - len(got))
                    if not part:
                        break
                    got += part
            except OSError as e:
                failures.append(f"waiting client {n}: {e}")
            if len(got) != ANSWER_LENGTH:
                failures.append(f"waiting client {n} got {len(got)} of {ANSWER_LENGTH} bytes")
            c.close()
    finally:
        if plant.poll() is None:
            os.kill(plant.pid, signal.SIGCONT)
            plant.terminate()
        out = plant.communicate(timeout=HANG_GUARD_S)[0]
    lines = out.splitlines()
    if any("out of file descriptors" in l for l in lines):
        failures.append("ran out of descriptors:\n  " + "\n  ".join(lines))
    counted = 0
    for l in lines:
        if "connection from 127.0.0.1:" not in l:
            continue
        m = re.search(r" \((?:the last of (\d+) connections|(\d+) \S+) since the last line\)$", l)
        if m and m.group(2):
            failures.append(f"a count that does not say what it counts: {l}")
        counted += int(m.group(1) or m.group(2)) if m else 1
    if counted != CLIENTS:
        failures.append(f"the lines count {counted} connections, not {CLIENTS}:\n  " + "\n  ".join(lines))
    for f in failures:
        print("FAIL:", f)
    if not failures:
        print(f"ok: {WAITING} waiting clients served after a burst of {CLIENTS}, "
              f"{len(lines)} lines counting every connection")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

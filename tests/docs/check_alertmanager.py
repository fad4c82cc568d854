#!/usr/bin/env python3
"""docs/prometheus/alertmanager.yml as amtool and a real Alertmanager take it:
amtool check-config accepts it and routes each alert of the rule files to
the receiver prometheus.md names; then an Alertmanager on a free loopback
port (no cluster, its webhooks to a port that refuses) is sent unit alerts
of two lines, and groups Talvex28UnitDown by line, one group per line with
that line's units; a Talvex28LineDown holds back its line's unit alerts
only. Skipped (exit 77) without amtool or prometheus-alertmanager.

Usage: check_alertmanager.py DOCS_DIR
"""

import datetime
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

# alert labels -> the receiver the route must choose
ROUTES = [
    ({"alertname": "Talvex28UnitDown", "job": "talvex28", "line": "2", "instance": "10.20.2.1:20000"},
     "line-maintenance"),
    ({"alertname": "Talvex28LineDown", "job": "talvex28", "line": "2"}, "line-maintenance"),
    ({"alertname": "Talvex28ExporterDown", "job": "talvex28_exporter", "instance": "127.0.0.1:9728"}, "plant"),
    ({"alertname": "Talvex28AnalogValueFrozen", "job": "talvex28", "instance": "10.20.2.1:20000",
      "channel": "1"}, "plant"),
]
failures = []


def fail(message):
    print("FAIL:", message)
    failures.append(message)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def api(port, path, body=None):
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}",
                                     data=json.dumps(body).encode() if body is not None else None,
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as r:
        text = r.read()
        return json.loads(text) if text else None


def groups(port):
    """receiver, line -> the instances of its group, for Talvex28UnitDown."""
    found = {}
    for g in api(port, "/api/v2/alerts/groups?active=true&silenced=false&inhibited=false"):
        if g["labels"].get("alertname") != "Talvex28UnitDown":
            continue
        key = (g["receiver"]["name"], g["labels"].get("line"))
        found[key] = sorted(a["labels"]["instance"] for a in g["alerts"])
    return found


def main():
    docs = sys.argv[1]
    config = os.path.join(docs, "prometheus", "alertmanager.yml")
    amtool, alertmanager = shutil.which("amtool"), shutil.which("prometheus-alertmanager")
    if not amtool or not alertmanager:
        print("amtool or prometheus-alertmanager not installed (Debian package prometheus-alertmanager): skipped")
        return 77
    check = subprocess.run([amtool, "check-config", config], capture_output=True, text=True)
    if check.returncode != 0:
        fail(f"amtool check-config: {check.stdout}{check.stderr}")
        return 1
    for labels, receiver in ROUTES:
        args = [f"{k}={v}" for k, v in labels.items()]
        test = subprocess.run([amtool, "config", "routes", "test", f"--config.file={config}",
                               f"--verify.receivers={receiver}", *args], capture_output=True, text=True)
        if test.returncode != 0:
            fail(f"{labels['alertname']} goes to {test.stdout.strip()}, not {receiver}")

    with tempfile.TemporaryDirectory() as work:
        # The webhooks to a port that refuses: nothing leaves the machine.
        text = open(config).read().replace("127.0.0.1:9095", f"127.0.0.1:{free_port()}")
        # The groups sent at once rather than after a minute's group_wait.
        text = text.replace("group_wait: 1m", "group_wait: 1s")
        with open(os.path.join(work, "alertmanager.yml"), "w") as f:
            f.write(text)
        port = free_port()
        log = open(os.path.join(work, "alertmanager.log"), "w")
        server = subprocess.Popen([alertmanager, f"--config.file={work}/alertmanager.yml",
                                   f"--storage.path={work}/data", f"--web.listen-address=127.0.0.1:{port}",
                                   "--cluster.listen-address="], stdout=log, stderr=subprocess.STDOUT)
        try:
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and server.poll() is None:
                try:
                    urllib.request.urlopen(f"http://127.0.0.1:{port}/-/ready", timeout=5).read()
                    break
                except OSError:
                    time.sleep(0.2)
            else:
                fail("alertmanager did not start: " + open(os.path.join(work, "alertmanager.log")).read()[-2000:])
                return 1
            start = datetime.datetime.now(datetime.timezone.utc).isoformat()

            def alert(name, line, instance=None):
                labels = {"alertname": name, "job": "talvex28", "line": line, "severity": "warning"}
                if instance:
                    labels["instance"] = instance
                return {"labels": labels, "startsAt": start}

            units = {"1": ["10.20.1.1:20000", "10.20.1.2:20000"], "2": ["10.20.2.1:20000", "10.20.2.2:20000",
                                                                        "10.20.2.3:20000"]}
            api(port, "/api/v2/alerts", [alert("Talvex28UnitDown", line, u) for line, us in units.items() for u in us])
            want = {("line-maintenance", line): sorted(us) for line, us in units.items()}
            got = {}
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and got != want:
                time.sleep(0.2)
                got = groups(port)
            if got != want:
                fail(f"Talvex28UnitDown grouped as {got}, not one group per line {want}")
            # Line 1 down as a whole: its unit alerts are held back, line 2's not.
            api(port, "/api/v2/alerts", [alert("Talvex28LineDown", "1")])
            want = {("line-maintenance", "2"): sorted(units["2"])}
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and got != want:
                time.sleep(0.2)
                got = groups(port)
            if got != want:
                fail(f"with line 1 down, the unit alerts shown are {got}, not only line 2's {want}")
        finally:
            server.terminate()
            try:
                server.wait(10)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
            log.close()
    print(f"{len(failures)} faults" if failures else "alertmanager.yml groups unit alerts by line as documented")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

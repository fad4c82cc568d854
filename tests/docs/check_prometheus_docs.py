#!/usr/bin/env python3
"""docs/prometheus.md against the files of docs/prometheus: every scrape job
it shows is in an example prometheus.yml, line for line, its Alertmanager
configuration in alertmanager.yml, and its tables name every rule of the
rule files and no other. Then the example prometheus.yml
files as a real Prometheus relabels them: for 60 units, the servers' shares
are disjoint and cover every unit, each scrape goes to an exporter with the
unit in its target parameter and instance label, and each server's share is
spread over all of its exporters. The exporters' addresses are replaced by
loopback ports that refuse connections, so that nothing leaves the machine;
the unit list by a file of its own. The relabelling is skipped (exit 77)
without prometheus or promtool.

Usage: check_prometheus_docs.py DOCS_DIR
"""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

UNITS = [f"10.20.{n // 20}.{n % 20 + 1}:20000" for n in range(60)]
# file -> (servers, exporters the file names)
CONFIGS = {
    "sharded.prometheus.yml": (3, ["127.0.0.1:9728"]),
    "spread.prometheus.yml": (2, ["10.0.5.1:9728", "10.0.5.2:9728", "10.0.5.3:9728"]),
}
failures = []


def fail(message):
    print("FAIL:", message)
    failures.append(message)


def held_port():
    """A loopback port bound but not listened on: a connect is refused."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    return s


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(port, path):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=5) as r:
        return r.read()


def active_targets(config, work):
    """The job talvex28's active targets of a prometheus run on `config`, as
    (instance, exporter address, target parameter, exporter label) tuples."""
    for attempt in range(3):
        port = free_port()
        data = os.path.join(work, f"data{attempt}")
        log = open(os.path.join(work, "prometheus.log"), "w")
        server = subprocess.Popen(
            ["prometheus", f"--config.file={config}", f"--storage.tsdb.path={data}",
             f"--web.listen-address=127.0.0.1:{port}"], stdout=log, stderr=subprocess.STDOUT)
        try:
            deadline = time.monotonic() + 30
            ready = False
            while time.monotonic() < deadline and server.poll() is None:
                try:
                    ready = ready or get(port, "/-/ready") is not None
                except OSError:
                    pass
                if ready:
                    body = json.loads(get(port, "/api/v1/targets?state=any"))["data"]
                    seen = len(body["activeTargets"]) + len(body["droppedTargets"])
                    # every unit discovered: kept or dropped
                    if seen >= len(UNITS) + 1:
                        return [(t["labels"].get("instance"),
                                 urllib.parse.urlsplit(t["scrapeUrl"]).netloc,
                                 urllib.parse.parse_qs(urllib.parse.urlsplit(t["scrapeUrl"]).query).get("target"),
                                 t["labels"].get("exporter"))
                                for t in body["activeTargets"] if t["labels"]["job"] == "talvex28"]
                time.sleep(0.25)
            if server.poll() is None:
                fail(f"{config}: prometheus had not discovered the units within 30 s")
                return []
        finally:
            server.terminate()
            try:
                server.wait(10)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
            log.close()
    fail(f"{config}: prometheus did not start: {open(os.path.join(work, 'prometheus.log')).read()[-2000:]}")
    return []


def check(docs, name, servers, exporters, work):
    text = open(os.path.join(docs, name)).read()
    ours = open(os.path.join(work, "units.yml"), "w")
    ours.write("- targets:\n" + "".join(f"    - {u}\n" for u in UNITS))
    ours.close()
    text = text.replace("/etc/prometheus/talvex28/units/*.yml", os.path.join(work, "units.yml"))
    text = text.replace("/etc/prometheus/talvex28/*.rules.yml", os.path.join(work, "none", "*.rules.yml"))
    holders = [held_port() for _ in exporters]
    loopback = {}
    for exporter, holder in zip(exporters, holders):
        local = f"127.0.0.1:{holder.getsockname()[1]}"
        loopback[local] = exporter
        text = text.replace(exporter, local)
    marker = re.compile(r'regex: "0"(\s*# this server)')
    if len(marker.findall(text)) != 1:
        fail(f"{name}: no single line marked 'this server'")
        return
    taken = {}
    for server in range(servers):
        config = os.path.join(work, f"{server}-{name}")
        with open(config, "w") as f:
            f.write(marker.sub(rf'regex: "{server}"\1', text))
        share = active_targets(config, work)
        per_exporter = {}
        for instance, address, target, label in share:
            exporter = loopback.get(address)
            if exporter is None:
                fail(f"{name} server {server}: {instance} is scraped at {address}, no exporter")
                continue
            if target != [instance]:
                fail(f"{name} server {server}: {instance} is probed as target {target}")
            if len(exporters) > 1 and label != address:
                fail(f"{name} server {server}: {instance} has exporter label {label}, not {address}")
            if instance in taken:
                fail(f"{name}: {instance} is on server {taken[instance]} and server {server}")
            taken[instance] = server
            per_exporter[exporter] = per_exporter.get(exporter, 0) + 1
        print(f"{name} server {server}: {len(share)} units, per exporter {per_exporter}")
        # 60 units: a share holds about 60 / servers, an exporter about a
        # third of that; a hash that follows the share's gives some none.
        for exporter in exporters:
            if per_exporter.get(exporter, 0) < len(share) // (2 * len(exporters)) or not per_exporter.get(exporter):
                fail(f"{name} server {server}: exporter {exporter} gets {per_exporter.get(exporter, 0)} "
                     f"of {len(share)} units")
    missing = sorted(set(UNITS) - set(taken))
    if missing:
        fail(f"{name}: no server takes {missing}")
    for h in holders:
        h.close()


def lines(text):
    """The lines that say something: no blank ones, no whole-line comments."""
    return [l.rstrip() for l in text.splitlines() if l.strip() and not l.strip().startswith("#")]


def check_document(docs):
    """The scrape jobs and rule names prometheus.md shows against the files."""
    page = open(os.path.join(docs, "prometheus.md")).read()
    examples = {n: lines(open(os.path.join(docs, "prometheus", n)).read()) for n in CONFIGS}
    for block in re.findall(r"```yaml\n(.*?)```", page, re.S):
        if "hashmod" not in block:
            continue
        want = lines(block)
        if not any(want == got[i:i + len(want)] for got in examples.values() for i in range(len(got))):
            fail(f"prometheus.md shows a scrape job that no example file holds as it is: {want[:3]}...")
    alertmanager = lines(open(os.path.join(docs, "prometheus", "alertmanager.yml")).read())
    for block in re.findall(r"```yaml\n(.*?)```", page, re.S):
        if "inhibit_rules:" not in block and "route:" not in block:
            continue
        want = lines(block)
        if not any(want == alertmanager[i:i + len(want)] for i in range(len(alertmanager))):
            fail(f"prometheus.md shows Alertmanager configuration that alertmanager.yml does not hold as it is: "
                 f"{want[:3]}...")
    named = set(re.findall(r"^\| `((?:Talvex28|job|instance)[A-Za-z0-9_:]*)`", page, re.M))
    named |= {n for row in re.findall(r"^\| (`job:talvex28[^|]*)\|", page, re.M) for n in re.findall(r"`([^`]+)`", row)}
    defined = set()
    for rules in ("alerts.rules.yml", "recording.rules.yml"):
        defined |= set(re.findall(r"^\s*- (?:alert|record): (\S+)", open(os.path.join(docs, "prometheus", rules)).read(), re.M))
    for name in sorted(defined - named):
        fail(f"prometheus.md does not name the rule {name}")
    for name in sorted(named - defined):
        fail(f"prometheus.md names {name}, which no rule file defines")


def main():
    docs = sys.argv[1]
    check_document(docs)
    for tool in ("prometheus", "promtool"):
        if not shutil.which(tool):
            print(f"{tool} not installed (Debian package prometheus): relabelling skipped")
            return 1 if failures else 77
    for name, (servers, exporters) in CONFIGS.items():
        path = os.path.join(docs, "prometheus", name)
        result = subprocess.run(["promtool", "check", "config", "--syntax-only", path],
                                capture_output=True, text=True)
        if result.returncode != 0:
            fail(f"promtool check config {name}: {result.stdout}{result.stderr}")
            continue
        with tempfile.TemporaryDirectory() as work:
            check(os.path.join(docs, "prometheus"), name, servers, exporters, work)
    print(f"{len(failures)} faults" if failures else "every example config relabels as documented")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

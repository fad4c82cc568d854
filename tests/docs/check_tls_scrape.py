#!/usr/bin/env python3
"""The TLS section of docs/prometheus.md as its reader copies it: a real
talvex28-exporter with the section's web.yml (a certificate of our own CA,
the section's user with a known password's hash) probes a simulator, and a
real Prometheus runs the section's scrape jobs as written, only the paths,
the units and the exporter's address replaced. Both jobs must be up, the
unit read, and the exporter's own job of the plain scrape configuration
(the next section's, as written) gets 400 from this exporter, as the
section says. Skipped (exit 77) without prometheus or openssl.

Usage: check_tls_scrape.py DOCS_DIR EXPORTER UNITSIM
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

# `htpasswd -nbBC 4 prometheus 'correct horse'`
HASH = "$2y$04$3uvkI2elbpoSH0YTDwyCLulMSG7i6dnB9dVoZhy0nOppB3mhGx4KK"
PASSWORD = "correct horse"


def section(page, title):
    start = page.index("\n## " + title + "\n")
    end = page.find("\n## ", start + 1)
    return page[start:end if end >= 0 else len(page)]


def blocks(text):
    return re.findall(r"```yaml\n(.*?)```", text, re.S)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(port, path):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=10) as r:
        return r.read()


def listening(process):
    line = process.stdout.readline()
    m = re.search(r"listening on \S+:(\d+)", line)
    return int(m.group(1)) if m else None


def main():
    docs, exporter_bin, unitsim = sys.argv[1:4]
    for tool in ("prometheus", "openssl"):
        if not shutil.which(tool):
            print(f"{tool} not installed (Debian package {tool}): skipped")
            return 77
    page = open(os.path.join(docs, "prometheus.md")).read()
    tls = section(page, "TLS and basic auth")
    web_yml = next(b for b in blocks(tls) if "tls_server_config:" in b)
    jobs = next(b for b in blocks(tls) if "scrape_configs:" in b)
    plain = next(b for b in blocks(section(page, "Scrape configuration")) if "scrape_configs:" in b)
    plain_exporter = plain[plain.index("  - job_name: talvex28_exporter"):]
    failures = []
    if "job_name: talvex28_exporter" not in jobs:
        failures.append("the TLS section gives no job for the exporter's own /metrics")

    children = []
    with tempfile.TemporaryDirectory() as work:
        def path(name):
            return os.path.join(work, name)

        def openssl(*args):
            subprocess.run(["openssl", *args], cwd=work, check=True, capture_output=True)

        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", "ca.key", "-out", "talvex28-ca.crt", "-days", "2", "-subj", "/CN=plant CA")
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", "exporter.key", "-out", "exporter.csr", "-subj", "/CN=exporter")
        with open(path("exporter.ext"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\n")
        openssl("x509", "-req", "-in", "exporter.csr", "-CA", "talvex28-ca.crt", "-CAkey", "ca.key",
                "-CAcreateserial", "-out", "exporter.crt", "-days", "2", "-extfile", "exporter.ext")
        # The section's web.yml with the user's hash of a password we know.
        web = re.sub(r"(\n  prometheus: )\S+", lambda m: m.group(1) + HASH, web_yml)
        if web == web_yml:
            failures.append("the section's web.yml has no user prometheus")
        with open(path("web.yml"), "w") as f:
            f.write(web)
        with open(path("talvex28-password"), "w") as f:
            f.write(PASSWORD + "\n")
        try:
            unit = subprocess.Popen([unitsim, "--listen", "127.0.0.1", "--port", "0", "--ain=1=1250000"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            children.append(unit)
            unit_port = listening(unit)
            exporter = subprocess.Popen([exporter_bin, "--listen", "127.0.0.1:0", "--allow", "127.0.0.1",
                                         "--web.config.file", path("web.yml")],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            children.append(exporter)
            exporter_port = listening(exporter)
            if not unit_port or not exporter_port:
                print("FAIL: the simulator or the exporter did not start:", exporter.stderr.read()[-2000:]
                      if exporter.poll() is not None else "")
                return 1
            address = f"127.0.0.1:{exporter_port}"
            config = (jobs.replace("/etc/prometheus/", work + "/")
                      .replace("[10.20.1.7:20000, 10.20.1.8:20000]", f"[127.0.0.1:{unit_port}]")
                      .replace("exporter.plant.example:9728", address))
            config += plain_exporter.replace("job_name: talvex28_exporter", "job_name: plain_exporter").replace(
                "127.0.0.1:9728", address)
            said = re.sub(r"#.*", "", config)
            if "/etc/" in said or "10.20." in said or "plant.example" in said:
                failures.append(f"the section's jobs name more than the test replaces:\n{config}")
            with open(path("prometheus.yml"), "w") as f:
                f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n" + config)
            web_port = free_port()
            prometheus = subprocess.Popen(
                ["prometheus", f"--config.file={path('prometheus.yml')}", f"--storage.tsdb.path={path('data')}",
                 f"--web.listen-address=127.0.0.1:{web_port}"],
                stdout=subprocess.DEVNULL, stderr=open(path("prometheus.log"), "w"))
            children.append(prometheus)
            want = {"talvex28", "plain_exporter"} | ({"talvex28_exporter"} if "talvex28_exporter" in jobs else set())
            targets = {}
            deadline = time.monotonic() + 40
            while time.monotonic() < deadline and prometheus.poll() is None:
                time.sleep(0.5)
                try:
                    body = json.loads(get(web_port, "/api/v1/targets"))["data"]["activeTargets"]
                except OSError:
                    continue
                targets = {t["labels"]["job"]: t for t in body if t["health"] != "unknown"}
                if set(targets) >= want:
                    break
            if not set(targets) >= want:
                print("FAIL: not every job scraped within 40 s:", sorted(targets),
                      open(path("prometheus.log")).read()[-2000:])
                return 1
            for job in sorted(want - {"plain_exporter"}):
                if targets[job]["health"] != "up":
                    failures.append(f"job {job} as the TLS section writes it: {targets[job]['lastError']}")
            if targets["plain_exporter"]["health"] != "down" or "400" not in targets["plain_exporter"]["lastError"]:
                failures.append(f"the plain exporter job over TLS: {targets['plain_exporter']['health']}, "
                                f"'{targets['plain_exporter']['lastError']}', not 400")
            q = urllib.parse.quote('talvex28_analog_input_volts{channel="1"}')
            result = json.loads(get(web_port, "/api/v1/query?query=" + q))["data"]["result"]
            if [r["value"][1] for r in result] != ["1.25"]:
                failures.append(f"the unit read through the TLS job: {result}")
        finally:
            for c in reversed(children):
                c.terminate()
                try:
                    c.wait(10)
                except subprocess.TimeoutExpired:
                    c.kill()
                    c.wait()
    for f in failures:
        print("FAIL:", f)
    print(f"{len(failures)} faults" if failures else "the TLS section's scrape jobs are up, the plain one gets 400")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""A plant of units as docs/prometheus.md sizes it: talvex28-unitsim --units N
(some of them hung), one talvex28-exporter with --max-targets N, and Debian's
prometheus scraping every unit through it the multi-target way, with the
rule files given, all on 127.0.0.1 (free ports, stopped by their PIDs at the
end). After --minutes it prints, from /proc and from the programs' own
metrics:

  exporter   CPU per probe (user + system time over the probes it counted in
             the last half of the run), a share of a core, resident memory,
             descriptors, threads, connections from Prometheus;
  scrapes    unit scrapes that failed (up 0) over the whole run, the healthy
             units' p99 and slowest scrape;
  prometheus head series (and per unit), resident memory (and per unit);
  rules      each rule group's last evaluation time (/api/v1/rules), its
             slowest rule, and the alerts pending and firing.

Usage: prometheus_plant.py --units 10000 [--hung 100] [--interval 15]
         [--timeout 5] [--eval 60] [--minutes 12] BUILD_DIR RULE_FILE...
The programs it starts get the hard open-file limit as their soft one; the
plant runs as processes of at most 5,000 units (each unit holds two
descriptors there), and the exporter needs one per unit and connection:
10,000 units fit a hard limit of 20,000.
"""

import argparse
import json
import os
import re
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request


PLANT = 5000


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(port, path, timeout=30):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=timeout) as r:
        return r.read().decode()


def query(port, promql):
    body = json.loads(get(port, "/api/v1/query?query=" + urllib.parse.quote(promql), 120))
    return body["data"]["result"]


def scalar(port, promql):
    r = query(port, promql)
    return float(r[0]["value"][1]) if r else float("nan")


def raise_nofile():
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def proc(pid):
    """(cpu seconds, resident MB, descriptors, threads) of a process."""
    stat = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    cpu = (int(stat[11]) + int(stat[12])) / tick
    status = open(f"/proc/{pid}/status").read()
    rss = int(re.search(r"VmRSS:\s+(\d+)", status).group(1)) / 1024
    threads = int(re.search(r"Threads:\s+(\d+)", status).group(1))
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return cpu, rss, fds, threads


def exporter_metric(port, name):
    total = 0.0
    for line in get(port, "/metrics").splitlines():
        if line.startswith(name + " ") or line.startswith(name + "{"):
            total += float(line.rsplit(" ", 1)[1])
    return total


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--units", type=int, required=True)
    ap.add_argument("--hung", type=int, default=0, help="the last HUNG units hang")
    ap.add_argument("--interval", type=int, default=15)
    ap.add_argument("--timeout", type=int, default=5)
    ap.add_argument("--eval", type=int, default=60)
    ap.add_argument("--minutes", type=float, default=12)
    ap.add_argument("--units-per-line", type=int, default=100)
    ap.add_argument("build")
    ap.add_argument("rules", nargs="*")
    a = ap.parse_args()
    for tool in ("prometheus",):
        if not shutil.which(tool):
            sys.exit(f"{tool} not installed (Debian package prometheus)")
    unitsim = os.path.join(a.build, "sim", "talvex28-unitsim")
    exporter_bin = os.path.join(a.build, "exporter", "talvex28-exporter")
    work = tempfile.mkdtemp(prefix="prometheus-plant-")
    children = []
    try:
        # A plant process holds two descriptors per unit (its listener and
        # the exporter's link): at most PLANT units each, under a hard limit
        # of 20,000.
        addresses, plants = [], 0
        left, hung_left = a.units, a.hung
        while left:
            n = min(left, PLANT)
            h = min(hung_left, round(a.hung * n / a.units)) if left > n else hung_left
            args = [unitsim, "--listen", "127.0.0.1", "--port", "0", "--units", str(n)]
            if h:
                args += ["--hang-units", f"{n - h + 1}-{n}"]
            plant = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                     preexec_fn=raise_nofile)
            children.append(plant)
            plants += 1
            line = plant.stdout.readline()
            m = re.search(r"127\.0\.0\.1:(\d+)-(\d+)", line)
            if not m:
                sys.exit(f"the plant said {line!r}")
            addresses += [f"127.0.0.1:{int(m.group(1)) + k}" for k in range(n)]
            left, hung_left = left - n, hung_left - h
        exporter = subprocess.Popen([exporter_bin, "--listen", "127.0.0.1:0", "--allow", "127.0.0.1",
                                     "--max-targets", str(a.units), "--timeout", str(a.timeout * 1000)],
                                    stdout=subprocess.PIPE, stderr=open(os.path.join(work, "exporter.log"), "w"),
                                    text=True, preexec_fn=raise_nofile)
        children.append(exporter)
        m = re.search(r":(\d+)$", exporter.stdout.readline().strip())
        exporter_port = int(m.group(1))
        with open(os.path.join(work, "units.yml"), "w") as f:
            for k in range(a.units):
                if k % a.units_per_line == 0:
                    f.write(f"- labels: {{line: \"{k // a.units_per_line + 1}\"}}\n  targets:\n")
                f.write(f"    - {addresses[k]}\n")
        config = os.path.join(work, "prometheus.yml")
        with open(config, "w") as f:
            f.write(f"global:\n  scrape_interval: {a.interval}s\n  scrape_timeout: {a.timeout}s\n"
                    f"  evaluation_interval: {a.eval}s\n"
                    "rule_files:\n" + "".join(f"  - {os.path.abspath(r)}\n" for r in a.rules) +
                    "scrape_configs:\n"
                    "  - job_name: talvex28\n"
                    "    metrics_path: /probe\n"
                    "    file_sd_configs:\n"
                    f"      - files: [{work}/units.yml]\n"
                    "    relabel_configs:\n"
                    "      - source_labels: [__address__]\n"
                    "        target_label: __param_target\n"
                    "      - source_labels: [__param_target]\n"
                    "        target_label: instance\n"
                    "      - target_label: __address__\n"
                    f"        replacement: 127.0.0.1:{exporter_port}\n"
                    "  - job_name: talvex28_exporter\n"
                    "    static_configs:\n"
                    f"      - targets: [127.0.0.1:{exporter_port}]\n")
        web = free_port()
        prom = subprocess.Popen(["prometheus", f"--config.file={config}", f"--storage.tsdb.path={work}/data",
                                 f"--web.listen-address=127.0.0.1:{web}"],
                                stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "prometheus.log"), "w"),
                                preexec_fn=raise_nofile)
        children.append(prom)
        deadline = time.monotonic() + 60
        while True:
            try:
                get(web, "/-/ready")
                break
            except OSError:
                if time.monotonic() > deadline or prom.poll() is not None:
                    sys.exit("prometheus did not start: " + open(os.path.join(work, "prometheus.log")).read()[-2000:])
                time.sleep(0.5)
        start = time.monotonic()
        end = start + a.minutes * 60
        half = start + a.minutes * 30
        marked = None
        peak = {"exporter_fds": 0, "exporter_threads": 0, "exporter_rss": 0, "connections": 0, "prom_rss": 0}
        print(f"plant {a.units} units ({a.hung} hung) in {plants} processes, exporter :{exporter_port}, "
              f"prometheus :{web}, every {a.interval}s, timeout {a.timeout}s, rules every {a.eval}s", flush=True)
        while time.monotonic() < end:
            time.sleep(min(15, max(0, end - time.monotonic())))
            cpu, rss, fds, threads = proc(exporter.pid)
            probes = exporter_metric(exporter_port, "talvex28_exporter_probes_total")
            conns = exporter_metric(exporter_port, "talvex28_exporter_http_connections")
            peak["exporter_fds"] = max(peak["exporter_fds"], fds)
            peak["exporter_threads"] = max(peak["exporter_threads"], threads)
            peak["exporter_rss"] = max(peak["exporter_rss"], rss)
            peak["connections"] = max(peak["connections"], conns)
            peak["prom_rss"] = max(peak["prom_rss"], proc(prom.pid)[1])
            if marked is None and time.monotonic() >= half:
                marked = (time.monotonic(), cpu, probes)
            print(f"  {time.monotonic() - start:6.0f} s: exporter {rss:.1f} MB, {fds} fds, {threads} threads, "
                  f"{conns:.0f} connections, {probes:.0f} probes; prometheus {proc(prom.pid)[1]:.0f} MB", flush=True)
        now = time.monotonic()
        cpu, rss, fds, threads = proc(exporter.pid)
        probes = exporter_metric(exporter_port, "talvex28_exporter_probes_total")
        span = f"{int(now - start)}s"
        failed = scalar(web, f'sum(count_over_time(up{{job="talvex28"}}[{span}])) - sum(sum_over_time(up{{job="talvex28"}}[{span}]))')
        scrapes = scalar(web, f'sum(count_over_time(up{{job="talvex28"}}[{span}]))')
        p99 = scalar(web, f'quantile(0.99, max_over_time(scrape_duration_seconds{{job="talvex28"}}[{span}]) '
                          f'and on (instance) talvex28_up == 1)')
        slowest = scalar(web, f'max(max_over_time(scrape_duration_seconds{{job="talvex28"}}[{span}]) '
                              f'and on (instance) talvex28_up == 1)')
        head = exporter_metric(web, "prometheus_tsdb_head_series")
        unit_series = scalar(web, 'count({job="talvex28", __name__!~"ALERTS|ALERTS_FOR_STATE"})')
        alert_series = scalar(web, 'count({__name__=~"ALERTS|ALERTS_FOR_STATE"})')
        prss = proc(prom.pid)[1]
        pcpu = proc(prom.pid)[0]
        dt, dcpu, dprobes = now - marked[0], cpu - marked[1], probes - marked[2]
        print(f"exporter: {1000 * dcpu / dprobes:.3f} ms CPU per probe ({dprobes:.0f} probes in the last {dt:.0f} s), "
              f"{100 * dcpu / dt:.1f} % of a core; {rss:.1f} MB resident (peak {peak['exporter_rss']:.1f}), "
              f"{fds} descriptors (peak {peak['exporter_fds']}), {threads} threads, "
              f"up to {peak['connections']:.0f} connections from Prometheus")
        print(f"scrapes: {failed:.0f} of {scrapes:.0f} failed; healthy units' p99 {1000 * p99:.1f} ms, "
              f"slowest {1000 * slowest:.1f} ms")
        print(f"prometheus: {head:.0f} head series ({unit_series / a.units:.1f} per unit of job talvex28, "
              f"{alert_series:.0f} ALERTS and ALERTS_FOR_STATE), {prss:.0f} MB resident "
              f"(peak {peak['prom_rss']:.0f}; {prss / a.units:.3f} MB per unit), {pcpu:.0f} s CPU in all")
        rules = json.loads(get(web, "/api/v1/rules"))["data"]["groups"]
        for g in rules:
            slow = max(g["rules"], key=lambda r: r.get("evaluationTime", 0))
            states = {}
            for r in g["rules"]:
                for al in r.get("alerts", []):
                    states[al["state"]] = states.get(al["state"], 0) + 1
            print(f"rules {g['name']} (every {g['interval']:.0f} s): {g['evaluationTime']:.3f} s; slowest "
                  f"{slow['name']} {slow.get('evaluationTime', 0):.3f} s; alerts {states or 'none'}")
    finally:
        for c in reversed(children):
            c.terminate()
        for c in reversed(children):
            try:
                c.wait(30)
            except subprocess.TimeoutExpired:
                c.kill()
                c.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

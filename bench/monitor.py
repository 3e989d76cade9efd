#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""The monitor's benchmark: orvane-probe monitor with N UDP streams at one datagram a second
against orvane on N loopback addresses (orvane answers all of 127.0.0.0/8), and, at the sizes
asked for with --smokeping, prometheus-smokeping-prober --privileged pinging the same
addresses at the same rate, both running at once on the same cores.

For each size it reports, over a measured window after a warm-up: CPU time per datagram (user
plus system, from /proc, taking in sends, answers, accounting and the scrapes made during the
window), resident memory, how long a full scrape of /metrics takes, and the 99th percentile of
the send lag from the monitor's own histogram; for smokeping_prober its CPU time per ping,
memory and scrape time. A program, not a test: nothing fails on a slow machine.

    bench/monitor.py --streams 100,1000,5000,10000 --smokeping 100,1000
"""
import argparse
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TICK = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def addresses(n):
    # 127.1.0.1 upwards, skipping .0 and .255: never 127.0.0.1, which other things use.
    out = []
    i = 0
    while len(out) < n:
        b, c, d = 1 + i // (254 * 256), (i // 254) % 256, 1 + i % 254
        out.append(f"127.{b}.{c}.{d}")
        i += 1
    return out


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def scrape(port):
    start = time.monotonic()
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=60) as r:
        body = r.read().decode()
    return body, time.monotonic() - start


def total(body, name):
    return sum(float(m.group(1)) for m in re.finditer(rf"^{name}(?:{{[^}}]*}})? (\S+)$", body, re.M))


def lag_buckets(body):
    return {m.group(1): float(m.group(2)) for m in
            re.finditer(r'^orvane_monitor_send_lag_seconds_bucket{le="([^"]+)"} (\S+)$', body, re.M)}


def quantile(before, after, q):
    bounds = sorted(((float("inf") if le == "+Inf" else float(le)), after[le] - before.get(le, 0))
                    for le in after)
    count = bounds[-1][1]
    if count <= 0:
        return float("nan")
    for bound, cumulative in bounds:
        if cumulative >= q * count:
            return bound
    return float("inf")


def stop(proc):
    if proc and proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def run(args, n, with_smokeping, server_port, work):
    hosts = addresses(n)
    config = os.path.join(work, f"monitor-{n}.yaml")
    with open(config, "w") as f:
        f.write(f"defaults: {{port: {server_port}}}\ntargets:\n")
        for h in hosts:
            f.write(f"  - {{address: {h}}}\n")
    mport = free_port()
    monitor = subprocess.Popen([args.probe, "monitor", "--config", config, "--listen",
                                f"127.0.0.1:{mport}"], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    smoke = None
    sport = None
    log = None
    try:
        if with_smokeping:
            sport = free_port()
            # An empty configuration file of its own: the hosts are on the command line.
            empty = os.path.join(work, "smokeping.yml")
            log = os.path.join(work, "smokeping.log")
            with open(empty, "w") as f:
                f.write("targets: []\n")
            smoke = subprocess.Popen(["prometheus-smokeping-prober", "--privileged",
                                      f"--config.file={empty}",
                                      f"--web.listen-address=127.0.0.1:{sport}",
                                      "--ping.interval=1s"] + hosts,
                                     stdout=subprocess.DEVNULL, stderr=open(log, "w"))
        time.sleep(args.warmup)
        if smoke and smoke.poll() is not None:
            with open(log) as f:
                raise SystemExit("smokeping_prober ended: " + f.read()[-2000:])
        body0, _ = scrape(mport)
        t0 = time.monotonic()
        c0 = cpu_seconds(monitor.pid)
        s0 = cpu_seconds(smoke.pid) if smoke else 0
        p0 = total(scrape(sport)[0], "smokeping_requests_total") if smoke else 0
        time.sleep(args.seconds)
        c1 = cpu_seconds(monitor.pid)
        s1 = cpu_seconds(smoke.pid) if smoke else 0
        t1 = time.monotonic()
        body1, _ = scrape(mport)
        scrapes = [scrape(mport)[1] for _ in range(3)]
        sent = total(body1, "orvane_udp_datagrams_sent_total") - total(body0, "orvane_udp_datagrams_sent_total")
        answered = total(body1, "orvane_udp_datagrams_answered_total")
        lost = total(body1, "orvane_udp_datagrams_lost_total")
        row = {
            "streams": n,
            # Over the time between the two scrapes, which a slow scrape of smokeping_prober
            # makes longer than --seconds.
            "datagrams/s": sent / (t1 - t0),
            "us/datagram": (c1 - c0) * 1e6 / sent if sent else float("nan"),
            "RSS MiB": rss_mib(monitor.pid),
            "scrape s": min(scrapes),
            "lag p99 s": quantile(lag_buckets(body0), lag_buckets(body1), 0.99),
            "lost/answered": f"{lost:.0f}/{answered:.0f}",
        }
        if smoke:
            body, took = scrape(sport)
            pings = total(body, "smokeping_requests_total") - p0
            row.update({"smokeping us/ping": (s1 - s0) * 1e6 / pings if pings else float("nan"),
                        "smokeping RSS MiB": rss_mib(smoke.pid),
                        "smokeping scrape s": took})
        return row
    finally:
        stop(smoke)
        stop(monitor)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--streams", default="100,1000,5000,10000")
    parser.add_argument("--smokeping", default="100,1000",
                        help="sizes at which smokeping_prober runs beside the monitor")
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--warmup", type=float, default=10)
    parser.add_argument("--probe", default=os.path.join(ROOT, "build/release/orvane-probe"))
    parser.add_argument("--server", default=os.path.join(ROOT, "build/release/orvane"))
    args = parser.parse_args()
    sizes = [int(x) for x in args.streams.split(",") if x]
    smoking = {int(x) for x in args.smokeping.split(",") if x}
    echo = free_port()
    server = subprocess.Popen([args.server, "-e", str(echo), "-c", str(free_port())],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    rows = []
    try:
        time.sleep(0.5)
        with tempfile.TemporaryDirectory(prefix="orvane-bench-") as work:
            for n in sizes:
                row = run(args, n, n in smoking, echo, work)
                rows.append(row)
                print(", ".join(f"{k} {v:.4g}" if isinstance(v, float) else f"{k} {v}"
                                for k, v in row.items()), flush=True)
    finally:
        stop(server)
    keys = list(dict.fromkeys(k for r in rows for k in r))
    print("\n| " + " | ".join(keys) + " |")
    print("|" + "---|" * len(keys))
    for r in rows:
        print("| " + " | ".join(
            (f"{r[k]:.3g}" if isinstance(r.get(k), float) else str(r.get(k, ""))) for k in keys) + " |")


if __name__ == "__main__":
    sys.exit(main())

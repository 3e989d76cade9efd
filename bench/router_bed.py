#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""orvane-probe beside outside references on the path bed with a router in the middle.

For each configured path (rate, queue and loss at the router's egress, both directions) and
each run: ping's and the probe's idle round trips; the load mode's rises (download, updown and
the largest); irtt's round trips idle and during a bulk download by the probe's chargen readers
(the load mode's download phase, with irtt in place of the timed datagrams); and, where the
path loses, the probe's UDP loss beside irtt's. Prints one markdown table. Needs root, the
release build, tests/path/testbed's commands, irtt and ping.

  bench/router_bed.py [--runs 3] [--build build/release] [--cases 25,50,100,200:0,100:1]

A case is QUEUE_MS[:LOSS_PERCENT]; the rate is --rate (20mbit).
"""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TESTBED = os.path.join(ROOT, "tests", "path", "testbed")
SERVER = "198.18.0.1"
IRTT_PORT = 2112  # in the bed's own server namespace: nothing else there
PHASE_SECONDS = 2


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, check=False, **kw)


def in_bed(bed, side, args, **kw):
    return run([TESTBED, "exec", bed, side] + args, **kw)


def start_in_bed(bed, side, args):
    return subprocess.Popen([TESTBED, "exec", bed, side] + args, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)


def irtt(bed, seconds):
    """irtt's round trips (median in ms) and loss (%), from the client end."""
    out = in_bed(bed, "client", ["irtt", "client", "-i", "10ms", "-d", f"{seconds}s", "-Q",
                                 "--wait=1s", "-o", "-", f"{SERVER}:{IRTT_PORT}"], timeout=60)
    stats = json.loads(out.stdout)["stats"]
    median = stats["rtt"].get("median")
    return (median / 1e6 if median else None), stats.get("packet_loss_percent", 0.0)


def ping_idle(bed):
    out = in_bed(bed, "client", ["ping", "-q", "-c", "20", "-i", "0.05", SERVER], timeout=30)
    m = re.search(r"= ([\d.]+)/([\d.]+)/([\d.]+)/([\d.]+) ms", out.stdout)
    return float(m.group(2)) if m else None  # ping prints no median: its mean


def probe(bed, build, args, timeout=90):
    out = in_bed(bed, "client", [os.path.join(build, "orvane-probe")] + args, timeout=timeout)
    try:
        return json.loads(out.stdout)
    except json.JSONDecodeError:
        raise SystemExit(f"router_bed: probe {' '.join(args)} failed: {out.stderr}")


def measure(build, rate, queue, loss, run_index):
    bed = f"rb{os.getpid()}-{run_index}"
    options = ["--router", "--rate", rate, "--queue", str(queue)]
    if loss:
        options += ["--loss", str(loss)]
    up = run([TESTBED, "up", bed] + options)
    if up.returncode != 0:
        raise SystemExit(f"router_bed: testbed up: {up.stderr}")
    procs = []
    try:
        procs.append(start_in_bed(bed, "server", [os.path.join(build, "orvane")]))
        procs.append(start_in_bed(bed, "server", ["irtt", "server", "-b",
                                                  f"{SERVER}:{IRTT_PORT}"]))
        time.sleep(1)
        row = {"queue": queue, "rate": rate, "loss": loss}
        row["ping_ms"] = ping_idle(bed)
        load = probe(bed, build, ["load", "-t", str(PHASE_SECONDS), "--skip", "recovery",
                                  "--json", SERVER])
        phases = {p["name"]: p for p in load["phases"]}
        row["probe_idle_ms"] = phases["idle"]["rtt_us"]["median"] / 1e3
        row["probe_down_ms"] = phases["download"]["rise_median_us"] / 1e3
        row["probe_updown_ms"] = phases["updown"]["rise_median_us"] / 1e3
        row["probe_rise_ms"] = load["rise_us"] / 1e3
        row["probe_mb_s"] = phases["download"]["mb_per_s_down"]
        row["irtt_idle_ms"], _ = irtt(bed, PHASE_SECONDS)
        readers = subprocess.Popen(
            [TESTBED, "exec", bed, "client", os.path.join(build, "orvane-probe"), "chargen",
             "-c", "8", "-t", str(PHASE_SECONDS + 2), "--json", SERVER],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        time.sleep(1)  # the readers connected and the queue filled, as the load mode waits
        row["irtt_loaded_ms"], _ = irtt(bed, PHASE_SECONDS)
        readers.communicate(timeout=60)
        row["irtt_rise_ms"] = row["irtt_loaded_ms"] - row["irtt_idle_ms"]
        if loss:
            udp = probe(bed, build, ["udp", "-r", "2000", "-n", "4000", "--json", SERVER])
            row["probe_loss_pct"] = 100.0 * udp["lost"] / udp["sent"]
            _, row["irtt_loss_pct"] = irtt(bed, 4)
        return row
    finally:
        run([TESTBED, "down", bed])
        for p in procs:
            p.wait(timeout=10)


def fmt(v, digits=1):
    return "" if v is None else f"{v:.{digits}f}"


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    p.add_argument("--rate", default="20mbit")
    p.add_argument("--cases", default="25,50,100,200,100:1")
    opts = p.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("router_bed: needs root (the path bed)")
    for tool in ("irtt", "ping", "ip", "tc", "nft"):
        if not shutil.which(tool):
            raise SystemExit(f"router_bed: needs {tool}")
    print("| queue ms | rate | loss % | run | ping idle ms | probe idle ms | probe download "
          "rise ms | probe updown rise ms | probe largest rise ms | probe download MB/s | "
          "irtt idle ms | irtt under download ms | irtt rise ms | probe UDP loss % | "
          "irtt loss % |")
    print("|" + "---|" * 15)
    for case in opts.cases.split(","):
        queue, _, loss = case.partition(":")
        for i in range(opts.runs):
            r = measure(opts.build, opts.rate, int(queue), float(loss or 0), i)
            print(f"| {r['queue']} | {r['rate']} | {fmt(r['loss'])} | {i + 1} | "
                  f"{fmt(r['ping_ms'], 3)} | {fmt(r['probe_idle_ms'], 3)} | "
                  f"{fmt(r['probe_down_ms'])} | {fmt(r['probe_updown_ms'])} | "
                  f"{fmt(r['probe_rise_ms'])} | {fmt(r['probe_mb_s'], 2)} | "
                  f"{fmt(r['irtt_idle_ms'], 3)} | {fmt(r['irtt_loaded_ms'])} | "
                  f"{fmt(r['irtt_rise_ms'])} | {fmt(r.get('probe_loss_pct'), 2)} | "
                  f"{fmt(r.get('irtt_loss_pct'), 2)} |", flush=True)


if __name__ == "__main__":
    sys.exit(main())

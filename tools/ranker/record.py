#!/usr/bin/env python3
"""Records the ranker's training epochs in the line lab.

Usage: tools/ranker/record.py [--out DIR] [--scenario NAME]... [--driver PATH] [--list]

For each scenario of tools/ranker/scenarios.txt it brings the lab up with the
scenario's options, runs the console driver in the client namespace (lab
targets only, a scratch data folder, short cool-down, no capture back-off) with
TEQO_EPOCH_RECORD_DIR pointing at DIR/NAME/epochs, plays the traffic plan, and
brings the lab down. DIR/NAME/scenario.json keeps the truth (the shaped rates)
and the driver's trace. A scenario whose folder already holds scenario.json is
skipped, so a run can be resumed. Needs root; holds the lab session lock while
the lab is up.

The rows come after: tools/ranker/make_rows.py turns the records into the
feature rows the program itself builds (epoch_replay --dump-rows).
"""

import argparse
import fcntl
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
LAB = os.path.join(ROOT, "tools", "lab", "lab.sh")
TRAFFIC = os.path.join(ROOT, "tools", "lab", "traffic.sh")
SCENARIOS = os.path.join(HERE, "scenarios.txt")
DEFAULT_DRIVER = os.path.join(ROOT, "build", "tools", "driver", "lineest_driver")
DEFAULT_OUT = os.path.join(ROOT, "build", "ranker_data")
LAB_TIMEOUT_S = 90
LOCK_WAIT_S = 3600
DRIVER_GRACE_S = 30
CLIENT_OFFLOADS_OFF = "--client-offloads-off"  # ours, not lab.sh's
LAB_DEFAULTS = {"down_mbit": 40.0, "up_mbit": 8.0}


def session_lock_path():
    inst = os.environ.get("TQLX_LAB_INSTANCE", "")
    return "/run/tqlx-lab.session.lock" if inst in ("", "0") else "/run/tqlx%s-lab.session.lock" % inst


def read_scenarios(path):
    out = []
    with open(path) as f:
        for n, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            parts = line.split()
            if len(parts) != 4:
                sys.exit("%s:%d: expected NAME LAB-OPTIONS TRAFFIC SECONDS" % (path, n))
            opts = []
            if parts[1] != "-":
                for o in parts[1].split(","):
                    opts += o.split("=", 1)
            out.append({"name": parts[0], "lab_options": opts, "traffic": parts[2], "seconds": float(parts[3])})
    return out


def truth_of(opts):
    t = dict(LAB_DEFAULTS)
    for i, o in enumerate(opts):
        if o in ("--down-mbit", "--up-mbit", "--boost-down-peak-mbit", "--boost-up-peak-mbit"):
            t[o[2:].replace("-", "_")] = float(opts[i + 1])
        elif o in ("--housemate", "--nas"):
            t[o[2:]] = True
    return t


def lab(*args, check=True):
    r = subprocess.run([LAB] + list(args), stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       timeout=LAB_TIMEOUT_S)
    if check and r.returncode != 0:
        raise RuntimeError("lab.sh %s: %s" % (args[0], r.stderr.strip()[-300:]))
    return r.stdout.strip()


def take_lock():
    fd = os.open(session_lock_path(), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW, 0o600)
    give_up = time.time() + LOCK_WAIT_S
    while True:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return fd
        except BlockingIOError:
            if time.time() > give_up:
                raise RuntimeError("lab session lock busy for %d s" % LOCK_WAIT_S)
            time.sleep(0.5)


def record(sc, driver, out):
    folder = os.path.join(out, sc["name"])
    epochs = os.path.join(folder, "epochs")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(epochs)
    truth = truth_of(sc["lab_options"])
    opts = [o for o in sc["lab_options"] if o != CLIENT_OFFLOADS_OFF]
    lab("up", *opts)
    if CLIENT_OFFLOADS_OFF in sc["lab_options"]:
        # The client's own segmentation offloads off: its tx counter then counts
        # wire frames, as a NIC without TSO would, and the tx ranker is asked.
        lab("exec", "client", "ethtool", "-K", "cli0", "tso", "off", "gso", "off")
    lab("serve")
    server, isp, sink = (lab("addr", h) for h in ("server", "isp", "sink"))
    scratch = tempfile.mkdtemp(prefix="teqo_ranker_")
    env = dict(os.environ, TEQO_CONFIG_DIR=scratch, TEQO_PATH_PROBE_TARGETS=server + "," + isp,
               TEQO_EPOCH_RECORD_DIR=epochs)
    # The capture trigger sits below the slowest line's rate so every burst is seen.
    trigger = max(0.2, min(8.0, 0.4 * min(truth["down_mbit"], truth["up_mbit"])))
    drv = [LAB, "exec", "client", driver, "--driver-seconds", "%g" % sc["seconds"], "--sat-probe-host", server,
           "--flood-host", sink, "--cooldown", "1", "--backoff-max-secs", "0", "--trigger-mbit", "%g" % trigger]
    trace_path = os.path.join(folder, "trace.log")
    with open(trace_path, "w") as trace, open(os.path.join(folder, "traffic.log"), "w") as tlog:
        d = subprocess.Popen(drv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=trace, env=env)
        t = subprocess.Popen([TRAFFIC, sc["traffic"]], stdin=subprocess.DEVNULL, stdout=tlog, stderr=subprocess.STDOUT)
        try:
            d.wait(timeout=sc["seconds"] + DRIVER_GRACE_S)
        except subprocess.TimeoutExpired:
            d.kill()
            d.wait()
        try:
            t.wait(timeout=DRIVER_GRACE_S)
        except subprocess.TimeoutExpired:
            t.kill()
            t.wait()
    shutil.rmtree(scratch, ignore_errors=True)
    n = len([f for f in os.listdir(epochs) if f.endswith(".json")])
    with open(os.path.join(folder, "scenario.json"), "w") as f:
        json.dump(dict(sc, truth=truth, epochs=n, driver_exit=d.returncode, trigger_mbit=trigger,
                       recorded=time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())), f, indent=1)
    return n


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--out", default=DEFAULT_OUT)
    ap.add_argument("--scenario", action="append", default=[])
    ap.add_argument("--scenarios", default=SCENARIOS, help="scenario file")
    ap.add_argument("--driver", default=DEFAULT_DRIVER)
    ap.add_argument("--repeat", type=int, default=2, help="play each plan's traffic (after the start-up idle) N times")
    ap.add_argument("--list", action="store_true")
    args = ap.parse_args()
    scenarios = read_scenarios(args.scenarios)
    if args.list:
        for s in scenarios:
            print(s["name"], " ".join(s["lab_options"]), s["traffic"], s["seconds"])
        return 0
    for s in scenarios:
        head, _, body = s["traffic"].partition(",")
        if head == "idle:15" and args.repeat > 1:
            s["traffic"] = ",".join([head] + [body] * args.repeat)
            s["seconds"] = 15 + (s["seconds"] - 15) * args.repeat
    if args.scenario:  # in the order given
        by_name = {s["name"]: s for s in scenarios}
        scenarios = [by_name[n] for n in args.scenario if n in by_name]
    if os.geteuid() != 0:
        sys.exit("record.py: needs root (the line lab)")
    os.makedirs(args.out, exist_ok=True)
    for sc in scenarios:
        if os.path.exists(os.path.join(args.out, sc["name"], "scenario.json")):
            continue
        fd = take_lock()
        try:
            n = record(sc, args.driver, args.out)
            print("record.py: %s: %d epochs" % (sc["name"], n), flush=True)
        except (RuntimeError, OSError, subprocess.TimeoutExpired) as e:
            print("record.py: %s failed: %s" % (sc["name"], e), flush=True)
        finally:
            lab("down", check=False)
            os.close(fd)
    return 0


if __name__ == "__main__":
    sys.exit(main())

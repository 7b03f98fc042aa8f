#!/usr/bin/env python3
"""Turns recorded lab epochs into the ranker's labelled candidate rows.

Usage: tools/ranker/make_rows.py [--data DIR] [--out FILE] [--replay PATH]

For each scenario folder under DIR (made by tools/ranker/record.py) it replays
the scenario's epochs in order through the program's own epoch evaluation
(epoch_replay --dump-rows, without network: unshare -n) and collects every
feature row set the ranker's picks built: the exact rows the program scores.
Each pick becomes one JSON line of FILE with the scenario, its truth and a
label per candidate.

Truth and label: the lab's shaper (tbf) meters whole frames, and so do the
interface counters the rows come from, so the truth in counter terms is the
shaped rate itself (Mbit/s x 1e6 / 8 bytes/s; the sustained rate on a boost
line); downloads measure against the download rate, uploads against the upload
rate. A candidate is labelled 1 when its rate lies within 5 % of the truth:
the candidates themselves are merged within 5 % of each other, so at most one
or two of an epoch's candidates are positive, and 5 % is the accuracy the pick
must reach. Upload candidates are labelled within 10 %: the ACK clock reads an
upload less sharply (delayed and compressed ACKs), its candidates sit up to
about 10 % from the shaped rate, and a 5 % label would leave most upload
epochs without any positive candidate to learn from.

Upload epochs that the run's evaluation did not rank (no rx value committed
yet) get their rows built with 0.99 x the download truth as the rx reference,
standing in for the rx value a trained rx ranker commits from the first
download (committed values sit at 98-99.5 % of the shaped rate).
"""

import argparse
import glob
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
DEFAULT_DATA = os.path.join(ROOT, "build", "ranker_data")
DEFAULT_REPLAY = os.path.join(ROOT, "build", "tools", "epoch_replay", "epoch_replay")
TOLERANCE = {False: 0.05, True: 0.10}  # rx, tx
BYTES_PER_MBIT = 1e6 / 8
RX_REFERENCE_SHARE = 0.99


def truth_bps(truth, tx):
    return truth["up_mbit" if tx else "down_mbit"] * BYTES_PER_MBIT


def label(rate, truth, tx):
    return 1 if abs(rate / truth - 1.0) <= TOLERANCE[tx] else 0


def rows_of_scenario(folder, replay):
    with open(os.path.join(folder, "scenario.json")) as f:
        sc = json.load(f)
    files = sorted(glob.glob(os.path.join(folder, "epochs", "epoch_*.json")))
    if not files:
        return sc, []
    dump = os.path.join(folder, "rows.jsonl")
    ref = RX_REFERENCE_SHARE * truth_bps(sc["truth"], False)
    r = subprocess.run(["unshare", "-n", replay, "--dump-rows", dump, "--tx-reference", "%.6f" % ref] + files,
                       stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if r.returncode != 0:
        print("make_rows.py: %s: replay exit %d: %s" % (sc["name"], r.returncode, r.stderr.strip()[-300:]),
              file=sys.stderr)
    out = []
    with open(dump) as f:
        for line in f:
            pick = json.loads(line)
            t = truth_bps(sc["truth"], pick["tx"])
            pick["file"] = os.path.basename(pick["file"])
            pick["scenario"] = sc["name"]
            pick["truth"] = t
            pick["labels"] = [label(x, t, pick["tx"]) for x in pick["rates"]]
            out.append(pick)
    return sc, out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--data", default=DEFAULT_DATA)
    ap.add_argument("--out", default=None, help="default DATA/rows.jsonl")
    ap.add_argument("--replay", default=DEFAULT_REPLAY)
    args = ap.parse_args()
    out_path = args.out or os.path.join(args.data, "rows.jsonl")
    n_picks = {False: 0, True: 0}
    with open(out_path, "w") as out:
        for folder in sorted(glob.glob(os.path.join(args.data, "*", ""))):
            if not os.path.exists(os.path.join(folder, "scenario.json")):
                continue
            sc, picks = rows_of_scenario(folder, args.replay)
            for p in picks:
                out.write(json.dumps(p) + "\n")
                n_picks[p["tx"]] += 1
            print("%-18s epochs %3d  rx picks %3d  tx picks %3d" % (
                sc["name"], sc["epochs"], sum(1 for p in picks if not p["tx"]), sum(1 for p in picks if p["tx"])))
    print("rows: %s (rx picks %d, tx picks %d)" % (out_path, n_picks[False], n_picks[True]))
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Trains the rate ranker's two tree models and exports them for the program.

Usage: /usr/bin/python3 tools/ranker/train.py [--rows FILE] [--out DIR] [--embed]
                                              [--rx-depth N --rx-trees N] [--tx-depth N --tx-trees N]

Reads the labelled candidate rows of tools/ranker/make_rows.py, and for each
direction:
1. chooses the tree depth and count on held-out scenarios: the scenarios are
   dealt into folds (ordered by their rate, so each fold spans the rate
   ladder), each fold is scored by a model trained on the other folds only (a
   scenario is never split between training and evaluation), and the setting
   with the best held-out result wins (accepted picks within 5 % of the truth,
   each accepted pick outside 10 % costing three);
2. reports, for that setting, the held-out share of epochs whose accepted pick
   lies within 5 % and 10 % of the truth and the share that abstains, beside
   the baseline (the candidate of the highest-mass rate mode, which never
   abstains);
3. trains the final model on every scenario, exports it in the program's
   "LGB1" layout and checks that the exported trees score every row as
   xgboost does.
With --embed the scrambled blobs are written to lineest/analysis/ranker_models.inc
(the program's built-in models). Results go to DIR/eval.json and are printed
as a Markdown table.

Model: gradient-boosted trees (Debian's python3-xgboost), binary logistic
objective, base score 0.5 (a margin of 0: the program's scorer adds no base
score), so the program's sigmoid of the summed leaf values is xgboost's
probability.
"""

import argparse
import json
import math
import os
import struct
import sys

import numpy as np
import xgboost as xgb

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
DEFAULT_ROWS = os.path.join(ROOT, "build", "ranker_data", "rows.jsonl")
DEFAULT_OUT = os.path.join(ROOT, "build", "ranker_model")
INC = os.path.join(ROOT, "lineest", "analysis", "ranker_models.inc")
REPLAY = os.path.join(ROOT, "build", "tools", "epoch_replay", "epoch_replay")
# Recorded lab epochs the unit tests score with the built-in models; their
# expected picks (the exported trees' own scoring) go to EXPECTED.
FIXTURES = ["tests/fixtures/epoch_download.json", "tests/fixtures/rx_run_100_1.json",
            "tests/fixtures/epoch_upload.json", "tests/fixtures/ranker_upload_20.json"]
FIXTURE_TX_REFERENCE = 5e6
EXPECTED = os.path.join(ROOT, "tests", "fixtures", "ranker_expected_picks.json")

ROW_WIDTH = {False: 17, True: 11}
RX_MIN_PROBABILITY = 0.6   # the program's default --rx-conf
TX_MIN_PROBABILITY = 0.0   # no minimum applies to tx picks
FOLDS = 5
DEPTHS = (2, 3, 4, 5)
TREES = (20, 50, 100, 200, 400)
ETA = 0.1
WRONG_COST = 3.0
SCRAMBLE_SEED = 0x7E0C1D9B  # the program's key stream seed (tree_model.cpp)


# ------------------------------------------------------------------ data
def load(path):
    picks = {False: [], True: []}
    with open(path) as f:
        for line in f:
            p = json.loads(line)
            if p["rates"]:
                picks[p["tx"]].append(p)
    return picks


def scenario_folds(picks, k):
    """Scenario -> fold, dealt round-robin in order of the scenario's truth."""
    truth = {}
    for p in picks:
        truth.setdefault(p["scenario"], p["truth"])
    order = sorted(truth, key=lambda s: (truth[s], s))
    return {s: i % k for i, s in enumerate(order)}


def matrix(picks):
    x = np.array([r for p in picks for r in p["rows"]], dtype=np.float64)
    y = np.array([l for p in picks for l in p["labels"]], dtype=np.float64)
    return x, y


# ------------------------------------------------------------------ model
def train(picks, depth, trees, seed=1):
    x, y = matrix(picks)
    d = xgb.DMatrix(x.astype(np.float32), label=y, missing=np.nan)
    params = {"objective": "binary:logistic", "max_depth": depth, "eta": ETA, "base_score": 0.5,
              "subsample": 0.8, "colsample_bytree": 0.9, "min_child_weight": 1.0, "lambda": 1.0,
              "tree_method": "exact", "seed": seed, "nthread": 4, "eval_metric": "logloss"}
    return xgb.train(params, d, num_boost_round=trees)


def export_trees(booster):
    """The booster's trees as the program's trees: (nodes, leaves) per tree.

    A node is (split_feature, threshold, left, right, default_left); a child
    reference >= 0 is a later node, < 0 is leaf -c-1. xgboost sends a value
    < split_condition left; the program sends a value <= threshold left, so
    the threshold is the largest double below the split condition.
    """
    model = json.loads(booster.save_raw(raw_format="json"))
    base = float(model["learner"]["learner_model_param"]["base_score"])
    if abs(base - 0.5) > 1e-12:
        raise SystemExit("train.py: base score %g is not 0.5 (a margin of 0)" % base)
    out = []
    for t in model["learner"]["gradient_booster"]["model"]["trees"]:
        lc, rc = t["left_children"], t["right_children"]
        feat, cond, dleft = t["split_indices"], t["split_conditions"], t["default_left"]
        nodes, leaves = [], []

        def visit(i):
            if lc[i] == -1:
                leaves.append(float(cond[i]))
                return -len(leaves)  # ~(leaf number)
            me = len(nodes)
            nodes.append(None)
            left = visit(lc[i])
            right = visit(rc[i])
            nodes[me] = (int(feat[i]), math.nextafter(float(cond[i]), -math.inf), left, right, 1 if dleft[i] else 0)
            return me

        root = visit(0)
        if root < 0 and nodes:
            raise SystemExit("train.py: malformed tree")
        out.append((nodes, leaves))
    return out


def blob_of(trees, num_features, k=1.0):
    b = bytearray(b"LGB1")
    b += struct.pack("<hBBdiI", 1, 0, 0, k, num_features, len(trees))
    for nodes, leaves in trees:
        b += struct.pack("<II", len(nodes), len(leaves))
        for f, thr, l, r, dl in nodes:
            b += struct.pack("<idiiB", f, thr, l, r, dl)
        for v in leaves:
            b += struct.pack("<d", v)
    return bytes(b)


def scramble(data):
    """The program's storage form: XOR with an xorshift32 key stream (its own inverse)."""
    s = SCRAMBLE_SEED
    out = bytearray(data)
    for i in range(len(out)):
        s ^= (s << 13) & 0xFFFFFFFF
        s ^= s >> 17
        s ^= (s << 5) & 0xFFFFFFFF
        out[i] ^= s & 0xFF
    return bytes(out)


def tree_sum(trees, row):
    """The program's scorer: summed leaf values (no base score)."""
    total = 0.0
    for nodes, leaves in trees:
        if not nodes:
            total += leaves[0]
            continue
        n = 0
        while True:
            f, thr, l, r, dl = nodes[n]
            v = row[f]
            c = (l if dl else r) if math.isnan(v) else (l if v <= thr else r)
            if c < 0:
                total += leaves[-c - 1]
                break
            n = c
    return total


def baseline_index(pick, tx):
    """The highest-mass rate mode: tx feature 0 (mass); rx feature 1 (mass of the 2 ms mode)."""
    col = 0 if tx else 1
    best, best_v = 0, -math.inf
    for i, row in enumerate(pick["rows"]):
        if row[col] > best_v:
            best, best_v = i, row[col]
    return best


# ------------------------------------------------------------------ evaluation
def within(rate, truth, tol):
    return abs(rate / truth - 1.0) <= tol


def evaluate(scored, tx):
    """scored: (pick, index, probability) per epoch -> figures."""
    min_p = TX_MIN_PROBABILITY if tx else RX_MIN_PROBABILITY
    n = len(scored)
    acc = [(p, i) for p, i, prob in scored if prob >= min_p]
    a5 = sum(1 for p, i in acc if within(p["rates"][i], p["truth"], 0.05))
    a10 = sum(1 for p, i in acc if within(p["rates"][i], p["truth"], 0.10))
    base = [(p, baseline_index(p, tx)) for p, _, _ in scored]
    b5 = sum(1 for p, i in base if within(p["rates"][i], p["truth"], 0.05))
    b10 = sum(1 for p, i in base if within(p["rates"][i], p["truth"], 0.10))
    base_acc = [(p, baseline_index(p, tx)) for p, i in acc]
    ba5 = sum(1 for p, i in base_acc if within(p["rates"][i], p["truth"], 0.05))
    reachable = sum(1 for p, _, _ in scored if any(p["labels"]))
    return {"epochs": n, "accepted": len(acc), "abstain_share": (n - len(acc)) / n if n else 0,
            "accepted_within5": a5 / len(acc) if acc else 0, "accepted_within10": a10 / len(acc) if acc else 0,
            "all_within5": a5 / n if n else 0,
            "baseline_within5": b5 / n if n else 0, "baseline_within10": b10 / n if n else 0,
            "baseline_on_accepted_within5": ba5 / len(acc) if acc else 0,
            "truth_among_candidates": reachable / n if n else 0,
            "score": a5 - WRONG_COST * (len(acc) - a10)}


def margins(booster, picks, trees):
    x, _ = matrix(picks)
    m = booster.predict(xgb.DMatrix(x.astype(np.float32), missing=np.nan), output_margin=True,
                        iteration_range=(0, trees))
    out, at = [], 0
    for p in picks:
        n = len(p["rows"])
        out.append(m[at:at + n])
        at += n
    return out


def scored_of(picks, sums):
    """(pick, index, probability) per epoch: the first row of the largest sum, as the program picks."""
    out = []
    for p, s in zip(picks, sums):
        i = int(np.argmax(s))
        out.append((p, i, 1.0 / (1.0 + math.exp(-float(s[i])))))
    return out


def cross_validate(picks, tx, depth, tree_counts, folds):
    """Held-out scoring per tree count: one model per fold, cut at each count."""
    scored = {t: [] for t in tree_counts}
    for f in sorted(set(folds.values())):
        train_set = [p for p in picks if folds[p["scenario"]] != f]
        test_set = [p for p in picks if folds[p["scenario"]] == f]
        if not test_set or not train_set:
            continue
        booster = train(train_set, depth, max(tree_counts))
        for t in tree_counts:
            scored[t] += scored_of(test_set, margins(booster, test_set, t))
    return {t: (evaluate(v, tx), v) for t, v in scored.items()}


def per_scenario(scored, tx):
    by = {}
    for s in scored:
        by.setdefault(s[0]["scenario"], []).append(s)
    return {name: evaluate(v, tx) for name, v in sorted(by.items())}


def check_export(booster, trees, picks):
    x, _ = matrix(picks)
    want = booster.predict(xgb.DMatrix(x.astype(np.float32), missing=np.nan), output_margin=True)
    got = np.array([tree_sum(trees, row) for row in x])
    worst = float(np.max(np.abs(want - got))) if len(x) else 0.0
    if worst > 1e-4:
        raise SystemExit("train.py: exported trees differ from xgboost by %g" % worst)
    return worst


def expected_picks(exported):
    """The built-in models' picks on the test fixtures, as the exported trees score them."""
    import subprocess
    import tempfile
    out = []
    for rel in FIXTURES:
        with tempfile.NamedTemporaryFile(suffix=".jsonl") as dump:
            subprocess.run(["unshare", "-n", REPLAY, "--dump-rows", dump.name, "--tx-reference",
                            "%g" % FIXTURE_TX_REFERENCE, os.path.join(ROOT, rel)], check=True,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
            with open(dump.name) as f:
                for line in f:
                    p = json.loads(line)
                    trees = exported["tx" if p["tx"] else "rx"]
                    sums = [tree_sum(trees, row) for row in p["rows"]]
                    i = max(range(len(sums)), key=lambda j: (sums[j], -j))
                    out.append({"file": rel, "tx": p["tx"], "period_us": p["period_us"],
                                "rtt_floor_ms": p["rtt_floor_ms"], "rx_reference": p["rx_reference"],
                                "rows": len(p["rows"]), "rate": p["rates"][i],
                                "probability": 1.0 / (1.0 + math.exp(-sums[i]))})
    return out


def c_array(name, data):
    lines = ["constexpr std::array<std::uint8_t, %d> %s{" % (len(data), name)]
    for i in range(0, len(data), 16):
        lines.append("    " + ", ".join("0x%02x" % b for b in data[i:i + 16]) + ",")
    lines.append("};")
    return "\n".join(lines)


def md_table(results):
    out = ["| direction | model (depth x trees) | held-out epochs | accepted | abstains | accepted within 5 % | "
           "within 10 % | baseline within 5 % (all / same epochs) | truth among candidates |",
           "|---|---|---|---|---|---|---|---|---|"]
    for d, r in results.items():
        e = r["heldout"]
        out.append("| %s | %d x %d | %d | %d | %.1f %% | %.1f %% | %.1f %% | %.1f %% / %.1f %% | %.1f %% |" % (
            d, r["depth"], r["trees"], e["epochs"], e["accepted"], 100 * e["abstain_share"],
            100 * e["accepted_within5"], 100 * e["accepted_within10"], 100 * e["baseline_within5"],
            100 * e["baseline_on_accepted_within5"], 100 * e["truth_among_candidates"]))
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rows", default=DEFAULT_ROWS)
    ap.add_argument("--out", default=DEFAULT_OUT)
    ap.add_argument("--embed", action="store_true", help="write lineest/analysis/ranker_models.inc")
    ap.add_argument("--folds", type=int, default=FOLDS)
    for d in ("rx", "tx"):
        ap.add_argument("--%s-depth" % d, type=int, default=0, help="skip the search: this depth")
        ap.add_argument("--%s-trees" % d, type=int, default=0, help="skip the search: this many trees")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    data = load(args.rows)
    results, blobs, exported = {}, {}, {}
    for tx in (False, True):
        name = "tx" if tx else "rx"
        picks = data[tx]
        if not picks:
            print("train.py: no %s rows" % name, file=sys.stderr)
            continue
        folds = scenario_folds(picks, args.folds)
        fixed = (getattr(args, name + "_depth"), getattr(args, name + "_trees"))
        depths = [fixed[0]] if fixed[0] else list(DEPTHS)
        counts = [fixed[1]] if fixed[1] else list(TREES)
        search, scored_by = [], {}
        for depth in depths:
            for trees, (ev, scored) in cross_validate(picks, tx, depth, counts, folds).items():
                search.append({"depth": depth, "trees": trees, **ev})
                scored_by[(depth, trees)] = scored
                print("%s depth %d trees %3d: accepted %3d/%3d within5 %.3f within10 %.3f score %.1f" % (
                    name, depth, trees, ev["accepted"], ev["epochs"], ev["accepted_within5"],
                    ev["accepted_within10"], ev["score"]), flush=True)
        # Best held-out score; on a tie the smaller model.
        best = max(search, key=lambda r: (r["score"], -r["depth"] * r["trees"]))
        scored = scored_by[(best["depth"], best["trees"])]
        ev = evaluate(scored, tx)
        booster = train(picks, best["depth"], best["trees"])
        trees = export_trees(booster)
        worst = check_export(booster, trees, picks)
        blob = blob_of(trees, ROW_WIDTH[tx])
        blobs[name] = blob
        exported[name] = trees
        with open(os.path.join(args.out, name + "_model.lgb1"), "wb") as f:
            f.write(blob)
        results[name] = {"depth": best["depth"], "trees": best["trees"], "heldout": ev,
                         "per_scenario": per_scenario(scored, tx), "search": search,
                         "scenarios": len(folds), "folds": args.folds, "rows": int(sum(len(p["rows"]) for p in picks)),
                         "blob_bytes": len(blob), "export_max_margin_diff": worst}
    with open(os.path.join(args.out, "eval.json"), "w") as f:
        json.dump(results, f, indent=1)
    print(md_table(results))
    for name, r in results.items():
        print("\n%s per held-out scenario (epochs, accepted, within 5 %% of accepted, baseline within 5 %%):" % name)
        for s, e in r["per_scenario"].items():
            print("  %-18s %3d %3d %5.1f %% %5.1f %%" % (s, e["epochs"], e["accepted"], 100 * e["accepted_within5"],
                                                      100 * e["baseline_within5"]))
    if args.embed:
        if set(blobs) != {"rx", "tx"}:
            raise SystemExit("train.py: --embed needs both models")
        text = ["// The rate ranker's built-in models, scrambled (unscramble_model_blob).",
                "// Made by tools/ranker/train.py --embed; do not edit by hand.",
                "// rx: %d x %d trees, tx: %d x %d trees." % (results["rx"]["depth"], results["rx"]["trees"],
                                                             results["tx"]["depth"], results["tx"]["trees"]),
                c_array("kRxModelStored", scramble(blobs["rx"])),
                c_array("kTxModelStored", scramble(blobs["tx"])), ""]
        with open(INC, "w") as f:
            f.write("\n".join(text))
        print("wrote %s" % INC)
        with open(EXPECTED, "w") as f:
            json.dump({"made_by": "tools/ranker/train.py --embed: the built-in models' picks on recorded lab "
                                  "epochs, scored by the exported trees",
                       "picks": expected_picks(exported)}, f, indent=1)
        print("wrote %s" % EXPECTED)
    return 0


if __name__ == "__main__":
    sys.exit(main())

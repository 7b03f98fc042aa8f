/*
 * Collects one pick per epoch and direction and commits a value once enough recent picks agree on
 * it. A new pick first passes the LAN share check, then joins the caller's list, which is pruned
 * and searched for a cluster. The cluster's value is committed, held with a reason, or for tx
 * tried again against the acked rate. The state carries picks between calls, so calls for one
 * direction must come in time order.
 */
#include "lineest/decisions/fused_picks.h"

#include <algorithm>
#include <cmath>

#include "lineest/analysis/rate_compare.h"

namespace lineest {
namespace {
constexpr double kWindowS = 1800.0;
constexpr std::size_t kMaxPicks = 30;
constexpr double kClusterTol = 0.1;
constexpr int kClusterMin = 2;
constexpr double kClusterWeight = 0.5;
constexpr int kTier3 = 3;
constexpr int kReproMembers = 6;
constexpr double kReproSpreadS = 30.0;
constexpr double kReproBand = 0.15;

const char* const kLanVetoedText =
    "fused: epoch is lan-vetoed \xE2\x80\x94 pick not recorded (cluster must not launder a held raise)";
const char* const kLanClearedText = "fused: lan-veto cleared \xE2\x80\x94 picks recorded again";
}  // namespace

void prune_fused_picks(std::vector<FusedPick>& picks, double now, double window_s, std::size_t max_n) {
  picks.erase(std::remove_if(picks.begin(), picks.end(), [&](const FusedPick& p) { return now - p.t > window_s; }),
              picks.end());
  // Cuts from the front, so the list must be in append order with the newest pick last.
  if (picks.size() > max_n) picks.erase(picks.begin(), picks.end() - static_cast<std::ptrdiff_t>(max_n));
}

bool commit_fused_pick(FusedPickState& st, const FusedPickServices& svc, int dir, double value, double weight,
                       double now, const std::function<void(const std::string&)>& note, bool verified,
                       double weight_floor, double acked_rate) {
  const auto say = [&](const std::string& t) {
    if (note) note(t);
  };
  const auto notify = [&](const char* reason, double v) {
    if (svc.notify) svc.notify(reason, dir, v);
  };
  // Written as a negation so that NaN is rejected along with zero and negative values.
  if (!(value > 0)) return false;
  const int d = dir == 1 ? 1 : 0;
  const FusedPick pick{now, value, weight, verified, acked_rate};
  const bool ok = svc.lan_share_ok ? svc.lan_share_ok(d) : true;
  if (!ok) {
    // The note is written once per vetoed spell; the flag is reset by the first pick that passes
    // the share check again.
    if (!st.lan_vetoed_noted[d]) {
      say(kLanVetoedText);
      st.lan_vetoed_noted[d] = true;
    }
    notify("fuse:lan-veto", value);
    const FusedLineView line = svc.line ? svc.line(d) : FusedLineView{};
    // Only picks at or below the line are kept, since a LAN-vetoed epoch may question a line but
    // must not argue for a raise. Without a line service the view is unset and nothing is kept.
    if (line.set && line.tier >= kTier3 && value <= line.value) {
      st.lan_vetoed[d].push_back(pick);
      prune_fused_picks(st.lan_vetoed[d], now, kWindowS, kMaxPicks);
      const FusedCluster c =
          find_fused_cluster(st.lan_vetoed[d], now, kWindowS, kMaxPicks, kClusterTol, kClusterMin, kClusterWeight);
      if (c.found && svc.check_low_cluster) svc.check_low_cluster(d, c.value, "lan-vetoed picks");
    }
    return false;
  }
  if (st.lan_vetoed_noted[d]) {
    st.lan_vetoed_noted[d] = false;
    say(kLanClearedText);
  }
  std::vector<FusedPick>& picks = st.picks[d];
  // The pick is added before the search and so counts itself: with a minimum of two, one agreeing
  // earlier pick is enough.
  picks.push_back(pick);
  prune_fused_picks(picks, now, kWindowS, kMaxPicks);
  const FusedCluster c = find_fused_cluster(picks, now, kWindowS, kMaxPicks, kClusterTol, kClusterMin, kClusterWeight);
  if (!c.found) {
    notify("fuse:no-cluster", value);
    return false;
  }
  const double fv = c.value;
  const int n = c.members;
  // The veto span starts at the oldest pick still kept, whether or not that pick belongs to the
  // cluster.
  double oldest = now;
  for (const FusedPick& p : picks) oldest = std::min(oldest, p.t);
  const bool many = n >= 3;
  // Two members give 0.55, three 0.70, four or more 0.85.
  const double confidence = std::min(0.55 + 0.15 * std::max(n - 2, 0), 0.85);
  const FusedLineView line = svc.line ? svc.line(d) : FusedLineView{};
  const double committed = line.set ? line.value : 0.0;
  const bool weak = line.set && (line.tier == 1 || line.tier == 2);
  const FusedRaiseCheck check = fused_raise_allowed(picks, fv, line.set, committed, many, weak, kClusterTol);
  const std::string head = "fused " + std::to_string(n) + " epochs: " + format_mbit(fv);
  bool result = false;
  const auto hold = [&](double v) {
    if (svc.set_held) svc.set_held(d, v);
  };
  if (check.allowed) {
    // A value at or below the committed line is no raise and skips both the drain warm-up and the
    // veto.
    const bool raise = !line.set || fv > committed;
    std::string reason;
    if (raise) {
      if (svc.drain_warmup) reason = svc.drain_warmup(d, fv, line.set, committed);
      // The veto is asked only when the warm-up had no objection, so the text logged is the first
      // reason found.
      if (reason.empty() && svc.raise_veto) {
        const RaiseVeto v = svc.raise_veto(kRaiseKindFusedPick, d, fv, oldest, now);
        if (!v.clear) reason = v.reason;
      }
    }
    if (reason.empty()) {
      const CommitVerdict verdict = svc.commit ? svc.commit(d, fv, confidence, check.matched ? 1 : 0, many)
                                               : CommitVerdict::hold;
      // A refresh counts as success too; only a hold, which is also the outcome without a commit
      // service, returns false.
      result = verdict != CommitVerdict::hold;
      say(head + " " + (svc.verdict_text ? svc.verdict_text(d, verdict) : std::string()));
    } else {
      notify("fuse:raise-held", fv);
      say(head + " [held; " + reason + " \xE2\x80\x94 raise above " + format_mbit(committed) + "]");
      hold(fv);
    }
  } else {
    ReproCheck r;
    // A negative weight_floor switches the conservation test off; r then stays at its default and
    // the cluster is held as unverifiable.
    if (d == 1 && weight_floor >= 0)
      r = reproducible_cluster(picks, fv, now, weight_floor, kReproMembers, kReproSpreadS, kClusterTol, kReproBand,
                               kWindowS);
    if (r.ok) {
      // This path asks the veto under its own kind and does not consult the drain warm-up. Its
      // commit goes out as corroborated and clean whatever the cluster's size.
      const RaiseVeto v = svc.raise_veto ? svc.raise_veto(kRaiseKindTxConservation, 1, fv, oldest, now) : RaiseVeto{};
      if (v.clear) {
        const CommitVerdict verdict = svc.commit ? svc.commit(1, fv, confidence, 1, true) : CommitVerdict::hold;
        result = verdict != CommitVerdict::hold;
        say("tx conservation-commit " + format_mbit(fv) + " (acked-sustained " +
            std::to_string(static_cast<long long>(std::llround(r.spread))) + " s / " + std::to_string(r.members) +
            " epochs) " + (svc.verdict_text ? svc.verdict_text(1, verdict) : std::string()));
      } else {
        say("tx conservation-commit " + format_mbit(fv) + " HELD [" + v.reason +
            "] (acked cluster may be LAN-rate or an AP-drain backlog, not the uplink)");
        notify("fuse:cons-held", fv);
        hold(fv);
      }
    } else {
      notify("fuse:held-unverif", fv);
      say(head + " [held (" + format_mbit(committed) + " stands; unverifiable cluster, no ceiling support)]");
      hold(fv);
    }
  }
  // Reached for every cluster found, committed or held, and placed after the commit so that the
  // check meets the line as the commit left it.
  if (svc.check_low_cluster) svc.check_low_cluster(d, fv, "fused picks");
  return result;
}

}  // namespace lineest

// Fused picks: one epoch's pick may be too weak to commit, but the same value
// coming back epoch after epoch is evidence. Per direction the picks of the
// last 1800 s (at most 30) are kept; a cluster of agreeing picks (10 %) may be
// committed (a raise only with a verified pick near it, or a cluster of 3+
// against a weak line, and only past the drain warm-up and the raise veto),
// held with its reason, or - tx only - committed through the conservation
// test that ties it to the acked rate. Picks of LAN-vetoed epochs never enter
// the cluster; below a tier-3 line they go to a separate list that can still
// ask for a re-measure. confidence = 0.55 + 0.15 x (members - 2), at most 0.85.
// The estimator's services are handed in; the state is the caller's.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "lineest/decisions/commit.h"
#include "lineest/decisions/raise_gate.h"

namespace lineest {

struct FusedPickState {
  std::array<std::vector<FusedPick>, 2> picks;
  std::array<std::vector<FusedPick>, 2> lan_vetoed;
  std::array<bool, 2> lan_vetoed_noted{false, false};
  void clear() { *this = FusedPickState{}; }
};

struct FusedLineView {
  bool set = false;
  double value = 0;
  int tier = 0;
};

struct FusedPickServices {
  std::function<bool(int dir)> lan_share_ok;                    // lan_share_allows with kind 2
  std::function<FusedLineView(int dir)> line;                   // read under the main mutex
  std::function<std::string(int dir, double value, bool set, double committed)> drain_warmup;
  std::function<RaiseVeto(int kind, int dir, double value, double span_start, double span_end)> raise_veto;
  // commit_line with source passive, tier 3 and the caller's hwm inputs.
  std::function<CommitVerdict(int dir, double value, double confidence, int corroborated, bool clean)> commit;
  std::function<std::string(int dir, CommitVerdict verdict)> verdict_text;
  std::function<void(int dir, double value, const std::string& detail)> check_low_cluster;
  std::function<void(const std::string& reason, int dir, double value)> notify;
  std::function<void(int dir, double value)> set_held;
};

// Drops picks older than window_s before now, then keeps the newest max_n.
void prune_fused_picks(std::vector<FusedPick>& picks, double now, double window_s, std::size_t max_n);

bool commit_fused_pick(FusedPickState& state, const FusedPickServices& svc, int dir, double value, double weight,
                       double now, const std::function<void(const std::string&)>& note, bool verified,
                       double weight_floor, double acked_rate);

}  // namespace lineest

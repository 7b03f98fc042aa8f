// The passive side's view of the LAN: the trace texts of the user's LAN policy
// and of each epoch's connection census, the letters of the LAN-veto state,
// and the two small verdicts built on the census: is there foreign traffic
// now (a half-second counter rate against the trigger, or LAN flows that have
// not yet been confirmed as idle background connections), and is the LAN busy
// for the press gate. Pure: the callers read counters, settings and census.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lineest/analysis/interface_counters.h"
#include "lineest/analysis/rate_compare.h"
#include "lineest/netenv/connection_census.h"
#include "lineest/netenv/lan_policy.h"

namespace lineest {


// The "LAN policy:" and "LAN list:" lines of the two list texts, or empty
// texts when nothing is to be written. address_count: the measured adapter's.
struct LanPolicyLines {
  std::string policy;
  std::string list;  // empty without rejected entries
};
[[nodiscard]] LanPolicyLines lan_policy_lines(const std::string& ignore_list, const std::string& veto_list,
                                              bool neighbour, std::size_t address_count);

// Letters of one direction's share verdict: B below, A at or above, P present
// without a usable share, u unknown.
[[nodiscard]] char lan_verdict_letter(const LanShare& share, int lan_flows);
// "rx<v><s>/tx<v><s>".
[[nodiscard]] std::string lan_veto_text(const std::pair<LanShare, LanShare>& shares, int lan_flows,
                                        std::pair<char, char> sources);
[[nodiscard]] std::string ignored_flows_text(const LanShareCensus& census);

// The "lan-flows:" line, written on a change of (present, ignored).
class LanFlowsLine {
 public:
  // census_ok: every family of the census was read; a failed one is reported, never as "none".
  std::optional<std::string> next(const LanShareCensus& census, bool veto_active, bool census_ok);

 private:
  bool have_ = false;
  bool present_ = false;
  bool ignored_ = false;
  bool failed_ = false;
};

// The "route class:" line, written on a change of its pattern.
class RouteClassLine {
 public:
  std::optional<std::string> next(const LanShareCensus& census);

 private:
  std::string pattern_;
};

// The foreign-traffic verdict of one check.
struct ForeignCheckInput {
  double trigger_Bps = 0;
  int lan_flows = 0;          // only counted with the veto active; -1: census failed
  std::optional<double> rate_Bps;  // busier direction over the sample; empty: not measured
  int confirmations = 0;      // before this check, 0..3
};
struct ForeignCheck {
  bool busy = false;
  bool by_rate = false;
  int confirmations = 0;      // after this check
  std::string reason;
};
inline constexpr int kLanIdleConfirmations = 3;
[[nodiscard]] ForeignCheck foreign_traffic_verdict(const ForeignCheckInput& in);
// The busier direction's rate of two 32-bit counter reads elapsed_s apart;
// empty when a read failed, too little time passed or the rate is implausible.
[[nodiscard]] std::optional<double> sampled_foreign_rate(const IfCounters& a, const IfCounters& b, double elapsed_s);

}  // namespace lineest

/*
 * Formats counter laws as length-limited trace lines and condenses successive passive observations
 * into one law. The text functions work only from the records passed to them, the fingerprint line
 * being joined from two law texts. The history side keeps its state in the caller's LawHistory, so
 * observations have to arrive in order, one call each.
 */
#include "lineest/probes/nic_fingerprint.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "lineest/analysis/stats.h"

namespace lineest {
namespace {

constexpr std::size_t kLawTextMax = 159;
constexpr std::size_t kFpTextMax = 400;
constexpr double kUsPerMs = 1000.0;
constexpr std::size_t kHistoryMax = 8;        // observations kept per list
constexpr std::int32_t kHistoryOkCount = 3;   // agreeing observations before a law is reported
constexpr double kQuantumDrift = 0.05;        // relative quantum move that restarts the history

// The arguments go straight to snprintf, so strings must be passed as C strings. The buffer cuts
// at 511 characters, so a larger max has no effect.
std::string bounded(const char* fmt, std::size_t max, auto... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, args...);
  std::string s(buf);
  if (s.size() > max) s.resize(max);
  return s;
}

void push_bounded(std::vector<double>& list, double v) {
  list.push_back(v);
  if (list.size() > kHistoryMax) list.erase(list.begin());
}

}  // namespace

std::string nic_law_text(const std::string& prefix, const NicLaw& law) {
  const char* p = prefix.c_str();
  if (law.klass == "byte_quantized")
    return bounded("%s byte-quantized B=%.0f T=%.2fms", kLawTextMax, p, law.quantum_b, law.flush_us / kUsPerMs);
  if (law.klass == "timer_batched")
    return bounded("%s timer-batched ~%.0fB/%.0fpkt @ %.2fms", kLawTextMax, p, law.quantum_b, law.batch_pkts,
                   law.batch_period_us / kUsPerMs);
  if (law.klass == "per_packet") return bounded("%s per-packet @ %.0fus", kLawTextMax, p, law.batch_period_us);
  if (law.klass.empty()) return bounded("%s %s", kLawTextMax, p, "absent");
  // Other class names appear as they stand, such as the "unknown" set by empty_nic_fingerprint.
  return bounded("%s %s", kLawTextMax, p, law.klass.c_str());
}

std::string nic_fingerprint_text(const NicFp& fp) {
  if (!nic_fp_has_law(fp)) return "NIC fp: unknown (probe skipped/failed)";
  std::string onset;
  if (fp.finest_counter == "packet")
    onset = bounded("; onset clock: packet counter ~%.0fus", kLawTextMax, fp.onset_res_us);
  else if (fp.finest_counter == "byte")
    onset = bounded("; onset clock: byte counter ~%.0fus", kLawTextMax, fp.onset_res_us);
  std::string s = "NIC fp: " + nic_law_text("pkt", fp.pkt_law) + " | " + nic_law_text("byte", fp.byte_law) + onset;
  // The parts can reach 8 + 159 + 3 + 159 + 159 = 488 characters, and the cut takes the onset text
  // first.
  if (s.size() > kFpTextMax) s.resize(kFpTextMax);
  return s;
}

NicFingerprint empty_nic_fingerprint(double t_s) {
  NicFingerprint fp;
  fp.version = kNicFpVersion;
  fp.pkt_law.klass = "unknown";
  fp.byte_law.klass = "unknown";
  fp.t = t_s;
  return fp;
}

LawSummary update_law_history(LawHistory& h, const PassiveLawInput& in) {
  std::string law;
  if (in.reason == kRegimeReasonPerPacketDelivery) {
    law = "per_packet";
  } else if (in.reason == kRegimeReasonOk) {
    if (in.regime == kRegimeQuantumSerialized) law = "byte_quantized";
    else if (in.regime == kRegimeGridBatched) law = "timer_batched";
  }
  const double period = in.grid_us > 0 ? in.grid_us : in.cadence_mod_us;
  // An observation without a law clears the history, so agreeing ones must be consecutive: after
  // two agreeing and one unclassified, three more are needed.
  if (law.empty()) {
    h = LawHistory{};
    return {};
  }
  bool continues = h.law == law && !h.b_values.empty();
  if (continues && law != "per_packet") {
    const double m = median_of(h.b_values);
    // With a held median of 4000, 4100 continues and 4300 restarts. A zero quantum never continues
    // here, so the count stays at 1.
    continues = m > 0 && in.quantum_b > 0 && std::abs(in.quantum_b - m) <= kQuantumDrift * m;
  }
  if (!continues) {
    h = LawHistory{};
    h.law = law;
  }
  // The four lists are pushed together and stay equally long, so the size of one serves as the
  // count.
  push_bounded(h.b_values, in.quantum_b);
  push_bounded(h.t_values, period);
  push_bounded(h.pkts_values, in.batch_pkts);
  push_bounded(h.conf_values, in.conf);
  LawSummary s;
  s.count = static_cast<std::int32_t>(h.b_values.size());
  // The count is returned even while ok is false.
  if (s.count < kHistoryOkCount) return s;
  s.ok = true;
  s.law = h.law;
  s.quantum_b = round_tenth(median_of(h.b_values));
  s.period_us = round_tenth(median_of(h.t_values));
  s.batch_pkts = median_of(h.pkts_values);
  s.confidence = std::clamp(mean_of(h.conf_values), 0.0, 1.0);
  return s;
}

}  // namespace lineest

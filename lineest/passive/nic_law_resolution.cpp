/*
 * Picks the source of the NIC counter law, words its trace line, and derives from the law the
 * flush excision band and the onset law. The choice comes first and reads only the options and the
 * stored fingerprint; when it falls on the active probe, the outcome helpers judge what that probe
 * returned. Nothing here keeps state between calls: the passive learning step alone rewrites its
 * arguments, the epoch history and the stored fingerprint, and it stands aside while a measured
 * law is stored.
 */
#include "lineest/passive/nic_law_resolution.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace lineest {
namespace {

constexpr double kDefaultUsbQuantum_b = 14710;  // a common USB adapter's flush quantum
constexpr double kDefaultUsbFlush_ms = 1.0;
constexpr double kManualBandLo = 0.7;           // manual law: band around the period
constexpr double kManualBandHi = 1.4;
constexpr double kLearnedBandLo = 0.9;          // measured law: a margin around its flush percentiles
constexpr double kLearnedBandHi = 1.1;
constexpr double kUsPerMs = 1000.0;
constexpr double kSecondsPerDay = 86400.0;
constexpr double kCeilingFactor = 1.05;         // a measured rate at 1.05 x the link is implausible
constexpr double kNoCeiling_Bps = 2.5e10;
constexpr double kSameQuantumRel = 1e-6;

std::string format(const char* fmt, auto... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

}  // namespace

ManualLaw manual_law(const NicLawOptions& o) {
  ManualLaw m;
  // Zero counts as given; only a negative value means absent. One option is enough: usb_b = 8000
  // alone gives B=8000 with T=1.0 ms.
  m.manual = o.usb_b >= 0 || o.usb_flush_ms >= 0;
  if (!m.manual) return m;
  m.quantum_b = o.usb_b >= 0 ? o.usb_b : kDefaultUsbQuantum_b;
  m.flush_ms = o.usb_flush_ms >= 0 ? o.usb_flush_ms : kDefaultUsbFlush_ms;
  return m;
}

const char* to_string(NicLawSource source) {
  switch (source) {
    case NicLawSource::manual: return "manual";
    case NicLawSource::skipped: return "skipped";
    case NicLawSource::cached: return "cached";
    case NicLawSource::active: return "active";
  }
  return "active";
}

NicLawSource choose_nic_law_source(const NicLawOptions& o, const NicFp& stored, double now_s) {
  if (manual_law(o).manual) return NicLawSource::manual;
  // Tested before the cache, so with probing disabled re_fingerprint has no effect and even an
  // expired law is not measured again.
  if (o.no_nic_fingerprint || o.no_probes) return NicLawSource::skipped;
  if (stored.cache_valid(now_s, o.re_fingerprint, kNicFpMaxAgeDays)) return NicLawSource::cached;
  return NicLawSource::active;
}

std::string manual_law_text(const ManualLaw& law) {
  return format("NIC law: manual override B=%.0f T=%.2fms (fingerprint bypassed)", law.quantum_b, law.flush_ms);
}

std::string skipped_law_text(const NicFp& stored) {
  return nic_fp_has_law(stored) ? nic_fingerprint_text(stored) + " (probe skipped)" : "NIC fp: probe skipped";
}

std::string cached_law_text(const NicFp& stored, double now_s) {
  return nic_fingerprint_text(stored) + format(" (cached %.0fd)", (now_s - stored.t) / kSecondsPerDay);
}

std::string active_law_text(const NicFp& probed, const NicFp& stored) {
  if (nic_fp_has_law(probed)) return nic_fingerprint_text(probed);
  if (nic_fp_has_law(stored))
    return std::string("NIC fp: active probe found no usable law \xE2\x80\x94 kept existing ") +
           (stored.is_passive() ? "passive" : "active") + " law";
  return "NIC fp: active probe found no usable law";
}

UsbExcision arm_usb_excision(const ManualLaw& manual, const NicFp& working, bool no_usb_excise) {
  UsbExcision x;
  // Comes first so that the opt-out also disarms a manual law.
  if (no_usb_excise) return x;
  if (manual.manual) {
    x.armed = true;
    x.quantum_b = manual.quantum_b;
    x.flush_us = manual.flush_ms * kUsPerMs;
    // A flush of 1.0 ms becomes 1000 us with a band of 700 to 1400 us.
    x.band_lo_us = kManualBandLo * x.flush_us;
    x.band_hi_us = kManualBandHi * x.flush_us;
  } else if (working.byte_law.klass == "byte_quantized") {
    x.armed = true;
    x.quantum_b = working.byte_law.quantum_b;
    x.flush_us = working.byte_law.flush_us;
    // The margins widen the measured percentiles, not flush_us: 900 and 1200 us give a band of 810
    // to 1320 us.
    x.band_lo_us = kLearnedBandLo * working.byte_law.flush_lo_us;
    x.band_hi_us = kLearnedBandHi * working.byte_law.flush_hi_us;
  }
  return x;
}

std::string usb_excision_text(const UsbExcision& x, bool manual) {
  if (!x.armed) return {};
  return format("USB flush excision ARMED (onset path): B=%.0f band %.0f-%.0fus%s", x.quantum_b, x.band_lo_us,
                x.band_hi_us, manual ? "  [manual]" : "");
}

OnsetLaw onset_law_from(const NicFp& fp) {
  OnsetLaw o;
  const NicLaw& law = fp.byte_law;
  // An unrecognised name leaves valid false and the numbers zero, so read valid first.
  if (!is_known_law_name(law.klass)) return o;
  o.valid = true;
  o.klass = law.klass;
  o.quantum_b = law.quantum_b;
  o.flush_lo_us = law.flush_lo_us;
  o.flush_hi_us = law.flush_hi_us;
  o.batch_period_us = law.batch_period_us;
  return o;
}

ActiveOutcome active_outcome(const NicFingerprint& probed) {
  return {nic_fp_has_law(probed), probed.burst_pass.bps > 0};
}

bool probe_gateway_next(const NicFingerprint& from_hop, const std::string& gateway, const std::string& reflector) {
  // A burst rate alone is enough to spare the gateway probe. The form !(bps > 0) also treats NaN
  // as no rate.
  return !nic_fp_has_law(from_hop) && !(from_hop.burst_pass.bps > 0) && !gateway.empty() && gateway != reflector;
}

double ladder_max_octets(const std::vector<LadderSample>& ladder) {
  double m = 0;
  for (const auto& s : ladder) m = std::max(m, s.octets);
  return m;
}

double link_speed_ceiling_Bps(double link_Bps) { return link_Bps > 0 ? kCeilingFactor * link_Bps : kNoCeiling_Bps; }

PassiveLawStep learn_passive_law_step(LawHistory& history, NicFp& stored, const PassiveLawInput& input, double now_s) {
  PassiveLawStep step;
  if (nic_fp_has_law(stored) && !stored.is_passive()) {
    // Drops epochs gathered before the measured law, so they cannot count towards a later passive
    // one.
    history = LawHistory{};
    step.idle = true;
    return step;
  }
  const LawSummary s = update_law_history(history, input);
  if (!s.ok) return step;
  // Must run before stored is overwritten below. For B=14710 the tolerance is about 0.0147 octets;
  // the floor of 1.0 keeps it above zero when B is 0.
  step.changed = !(stored.is_passive() && stored.byte_law.klass == s.law &&
                   std::abs(stored.byte_law.quantum_b - s.quantum_b) <= std::max(s.quantum_b, 1.0) * kSameQuantumRel);
  stored.version = kNicFpVersion;
  // Both laws are reset whole so that fields not set below, such as the flush percentiles, do not
  // survive from an earlier fingerprint.
  stored.pkt_law = NicLaw{};
  stored.byte_law = NicLaw{};
  stored.byte_law.klass = s.law;
  stored.byte_law.quantum_b = s.quantum_b;
  stored.byte_law.batch_period_us = s.period_us;
  stored.byte_law.batch_pkts = s.batch_pkts;
  stored.byte_law.confidence = s.confidence;
  stored.finest_counter = "byte";
  stored.onset_res_us = s.period_us;
  stored.n_trials = 0;
  stored.t = now_s;
  stored.law_source = kPassiveLawSource;
  step.stored = true;
  if (step.changed)
    step.note = format("passive law: %s B=%.0f T=%.2fms (%d epochs, conf %.2f)", s.law.c_str(), s.quantum_b,
                       s.period_us / kUsPerMs, s.count, s.confidence);
  return step;
}

}  // namespace lineest

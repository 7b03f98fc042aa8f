// The counter law of a network adapter's receive counters, and the stored
// fingerprint that carries it.
//
// Model: the octet and unicast-packet receive counters advance either with
// every packet ("per_packet"), in fixed octet quanta flushed on a timer
// ("byte_quantized", typical of USB adapters) or in periodic batches
// ("timer_batched"). A law is the class plus its parameters; the fingerprint
// holds one law per counter and names the counter whose law gives the finer
// onset clock. "unknown" means the classifier ran but could not decide; an
// empty class means no law at all. Only the first three are known laws.
//
// These are plain records shared by the line store (which keeps them per NIC)
// and the probes (which measure them); the operations on them that belong to
// the probes live in probes/nic_fingerprint.h.
#pragma once

#include <cstdint>
#include <string>

namespace lineest {

// The law of one counter. Numbers are octets for the octet counter and
// packets for the packet counter; times are microseconds.
struct NicLaw {
  std::string klass;           // "per_packet", "byte_quantized", "timer_batched", "unknown", ""
  double quantum_b = 0;        // modal step
  double batch_pkts = 0;       // median packets per modal step
  double batch_period_us = 0;  // median time between two large steps
  double flush_us = 0;         // byte_quantized: median time before a trailing partial step
  double flush_lo_us = 0;      // its 10th percentile
  double flush_hi_us = 0;      // its 90th percentile
  double batchgap_us = 0;      // carried; the classifiers set 0
  double size_cv = 0;          // coefficient of variation of the modal steps
  double align_frac = 0;       // distance of quantum_b from a whole number of frames
  double confidence = 0;       // 0..1

  // The law's onset resolution: its batch period when it is a known law,
  // infinity otherwise (no clock at all).
  [[nodiscard]] double resolution_us() const;
};

inline constexpr std::int32_t kNicFpVersion = 2;
inline constexpr const char* kPassiveLawSource = "passive";

struct NicFp {
  std::int32_t version = kNicFpVersion;
  NicLaw pkt_law;
  NicLaw byte_law;
  std::string finest_counter;  // "packet", "byte" or empty
  double onset_res_us = 0;
  double probe_payload = 0;
  double frame_wire = 0;
  double frag_unit_b = 0;
  std::int32_t n_trials = 0;
  double t = 0;                // Unix seconds of the measurement
  std::string law_source;      // empty: measured by the probe; "passive": learned from traffic

  bool is_passive() const { return law_source == kPassiveLawSource; }
  // Whether the stored fingerprint may stand in for a probe: not forced, not a
  // passive law, usable, and younger than max_age_days (an age of exactly the
  // maximum is too old).
  [[nodiscard]] bool cache_valid(double now_s, bool force, double max_age_days) const;
};

// True for the three known law names.
[[nodiscard]] bool is_known_law_name(const std::string& klass);
// A fingerprint of version 2 or more with a known law on either counter.
[[nodiscard]] bool nic_fp_has_law(const NicFp& fp);

// round(10 x) / 10 with halves away from zero.
[[nodiscard]] double round_tenth(double x);

}  // namespace lineest

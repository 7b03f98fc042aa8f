// The result of one active NIC fingerprint probe, its trace texts, and the
// history through which a counter law is learned from organic traffic.
//
// A fingerprint probe (nic_fingerprint_probe.h) watches the receive counters
// while large echo replies arrive; its classified bursts give the two counter
// laws (NicFp, analysis/nic_law.h), the cold burst-pass rate and the onset
// ladder. The law history keeps the last 8 agreeing passive observations of one
// seat: a law is reported once 3 agree, with B and T their medians; a quantum
// that moves by more than 5 % of the held median starts the history again.
//
// Medians here are `median_of` (the upper middle of an even count).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lineest/analysis/counter_regime.h"
#include "lineest/analysis/first_byte_fit.h"
#include "lineest/analysis/nic_law.h"

namespace lineest {

// One payload size tried by the probe.
struct FingerprintTrial {
  std::int32_t payload = 0;
  std::int32_t echoes_sent = 0;
  std::int32_t echoes_answered = 0;
  std::int32_t distinct_totals = 0;
  std::int32_t k_obs = 0;      // modal packets per echo reply
  std::int64_t b_obs = 0;      // modal octets per echo reply
  bool ok = false;             // the packet counter was resolved with this payload
  std::int32_t onset_bursts = 0;
  double onset_min_us = 0;
  double span_min_us = 0;
  double burst_octets = 0;
  double octets_per_pkt = 0;
  std::string role;            // "pkt", "byte" or empty
};

// One change of the receive counters during a watched echo burst (the
// buffer-depth scan has a tick of its own).
struct EchoCounterTick {
  double t_s = 0;              // monotonic time of the read that saw it
  std::int64_t d_octets = 0;
  std::int64_t d_pkts = 0;     // unicast packets
  double poll_gap_s = 0;       // from the start of the read before it: the change happened in this gap
};

// A tick as the classifiers take it.
struct TickRow {
  std::int64_t d_octets = 0;
  std::int64_t d_pkts = 0;
  double dt_us = 0;            // since the previous tick of the same burst
  bool has_dt = false;         // false on the first row
};
using TickBurst = std::vector<TickRow>;

// One accepted single-echo burst of the onset ladder.
struct LadderSample {
  double octets = 0;
  double onset_us = 0;         // first counter change after the burst started
  double span_us = 0;          // last minus first counter change
};

struct NicFingerprint : NicFp {
  BurstPass burst_pass;
  std::vector<FingerprintTrial> trials;
  std::vector<LadderSample> ladder;
  // Echoes of the onset ladder answered, and those of them not kept because
  // the poller saw their reply only after a pause (the host held it up).
  int ladder_echoes = 0;
  int ladder_echoes_late = 0;
};

// "%s byte-quantized B=.. T=..ms" and the other forms, at most 159 characters.
[[nodiscard]] std::string nic_law_text(const std::string& prefix, const NicLaw& law);
// "NIC fp: pkt ... | byte ...; onset clock: ...", or the "unknown" line.
[[nodiscard]] std::string nic_fingerprint_text(const NicFp& fp);
// The record of a probe that could not run or classified nothing.
[[nodiscard]] NicFingerprint empty_nic_fingerprint(double t_s);

// ---- passive law history ----

struct LawHistory {
  std::string law;
  std::vector<double> b_values;
  std::vector<double> t_values;
  std::vector<double> pkts_values;
  std::vector<double> conf_values;
};

struct PassiveLawInput {
  std::int32_t regime = 0;
  std::int32_t reason = 0;
  double grid_us = 0;
  double quantum_b = 0;
  double batch_pkts = 0;
  double conf = 0;
  double cadence_mod_us = 0;   // fresh poll calibration's modal cadence, or 0
};

struct LawSummary {
  bool ok = false;
  std::string law;
  double quantum_b = 0;
  double period_us = 0;
  double batch_pkts = 0;
  double confidence = 0;
  std::int32_t count = 0;
};

// Adds one observation to the history (or clears/restarts it) and summarises.
LawSummary update_law_history(LawHistory& history, const PassiveLawInput& input);

}  // namespace lineest

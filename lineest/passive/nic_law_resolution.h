// Where the NIC counter law of the current seat comes from, and what the
// passive side arms from it.
//
// Model: exactly one source per run, in this order:
//   manual   "--usb-b" or "--usb-flush-ms" given (>= 0): B defaults to 14710
//            octets, T to 1.0 ms; no probe, nothing stored
//   skipped  "--no-nic-fingerprint" or "--no-probes": the stored law, if any
//   cached   a stored measured law younger than 30 days, not forced away by
//            "--re-fingerprint" (a passive law never counts)
//   active   the fingerprint probe (deferred while the line is busy)
// From the resulting law: a "byte_quantized" octet counter (or a manual law)
// arms the USB flush excision of the onset path with a band around its flush
// period, unless "--no-usb-excise"; the octet counter's known law becomes the
// onset law of the rx decision.
//
// Passive learning: while no measured law is stored, three or more agreeing
// latched counter-regime epochs store a "passive" law (law history in
// probes/nic_fingerprint.h); a measured law always wins.
#pragma once

#include <string>

#include "lineest/analysis/first_byte_fit.h"
#include "lineest/analysis/nic_law.h"
#include "lineest/probes/nic_fingerprint.h"

namespace lineest {

struct NicLawOptions {
  double usb_b = -1;          // manual quantum, octets; < 0 not given
  double usb_flush_ms = -1;   // manual flush period, ms; < 0 not given
  bool no_nic_fingerprint = false;
  bool no_probes = false;
  bool re_fingerprint = false;
  bool no_usb_excise = false;
};

struct ManualLaw {
  bool manual = false;
  double quantum_b = 0;
  double flush_ms = 0;
};
[[nodiscard]] ManualLaw manual_law(const NicLawOptions& options);

enum class NicLawSource { manual, skipped, cached, active };
[[nodiscard]] const char* to_string(NicLawSource source);

inline constexpr double kNicFpMaxAgeDays = 30;

[[nodiscard]] NicLawSource choose_nic_law_source(const NicLawOptions& options, const NicFp& stored, double now_s);

// The trace line of a source that does not probe.
[[nodiscard]] std::string manual_law_text(const ManualLaw& law);
[[nodiscard]] std::string skipped_law_text(const NicFp& stored);
[[nodiscard]] std::string cached_law_text(const NicFp& stored, double now_s);
// The line after an active probe: its fingerprint, or what was kept.
[[nodiscard]] std::string active_law_text(const NicFp& probed, const NicFp& stored);

struct UsbExcision {
  bool armed = false;
  double quantum_b = 0;
  double flush_us = 0;
  double band_lo_us = 0;
  double band_hi_us = 0;
};
[[nodiscard]] UsbExcision arm_usb_excision(const ManualLaw& manual, const NicFp& working, bool no_usb_excise);
// "USB flush excision ARMED (onset path): ..."; empty when disarmed.
[[nodiscard]] std::string usb_excision_text(const UsbExcision& excision, bool manual);

struct OnsetLaw {
  bool valid = false;
  std::string klass;
  double quantum_b = 0;
  double flush_lo_us = 0;
  double flush_hi_us = 0;
  double batch_period_us = 0;
};
[[nodiscard]] OnsetLaw onset_law_from(const NicFp& fp);

// Of the result of one active run: whether to store it.
struct ActiveOutcome {
  bool store_fp = false;      // the probe found a law: it becomes the stored fingerprint
  bool merge_burst = false;   // the probe saw a burst-pass rate
};
[[nodiscard]] ActiveOutcome active_outcome(const NicFingerprint& probed);
// Probe the gateway after the hop gave nothing usable?
[[nodiscard]] bool probe_gateway_next(const NicFingerprint& from_hop, const std::string& gateway,
                                      const std::string& reflector);
[[nodiscard]] double ladder_max_octets(const std::vector<LadderSample>& ladder);

// 1.05 x the link speed, or 2.5e10 octets/s when the speed is unknown.
[[nodiscard]] double link_speed_ceiling_Bps(double link_Bps);

// ---- passive law learning ----

struct PassiveLawStep {
  bool idle = false;          // a measured law is in force: history emptied, nothing done
  bool stored = false;        // the stored fingerprint was rewritten (set the onset law)
  bool changed = false;       // the law changed: note and persist
  std::string note;           // "passive law: ..." when changed
};
// One epoch's step: updates the history and the stored fingerprint in place.
PassiveLawStep learn_passive_law_step(LawHistory& history, NicFp& stored, const PassiveLawInput& input, double now_s);

}  // namespace lineest

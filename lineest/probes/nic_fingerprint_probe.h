// The active NIC fingerprint probe: large echo replies watched on the receive
// counters.
//
// Model: one echo of tens of kilobytes comes back as a train of IP fragments
// within a few milliseconds. Polling the interface's received octets and
// unicast packets without sleeping while it arrives records every counter
// change (a tick). Three phases share one time budget:
//   1. packet resolution: the largest ladder payload (64000 .. 24000) whose
//      reply the packet counter counts the same way twice (k >= 3 packets,
//      octets within two fragments); failing that, octet totals proportional
//      to the payload over 3+ sizes (octet-only, k = 0);
//   2. classification: `repetitions` bursts of that payload, accepted when
//      they count k packets (or the octets within 5 %) within 25 ms and every
//      counter change was read without a pause of the polling thread, handed
//      to the law classifiers (counter_law.h) and the burst-pass rate; while
//      fewer than the classifiers' 4 bursts show two or more changes, more
//      echoes follow within the worst case below;
//   3. onset ladder: three rounds of single echoes of every ladder size up to
//      that payload, timing the first counter change after the send.
// Every burst waits for a quiet line first (<= 8000 octets and 8 packets in a
// 120 ms window, for at most 8 s). It does not tell the line rate, only how
// the adapter's counters move. Echo traffic: at most 4 echoes per size in
// phase 1, `repetitions` in phase 2 and 3 x the ladder sizes in phase 3; the
// echoes phase 1 did not need go to replies that must be sent again (phases 2
// and 3), never beyond that sum.
//
// The echo ceiling qualifies a reflector with at most three echoes: the top
// rung, then the floor twice.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lineest/probes/nic_fingerprint.h"

namespace lineest {

// Payloads of the ladder, largest first.
inline constexpr std::int32_t kEchoPayloadLadder[] = {64000, 48000, 40000, 32000, 24000};

struct EchoObservation {
  std::int64_t pkts = 0;
  std::int64_t octets = 0;
};
struct ModalObservation {
  std::int64_t k = 0;
  std::int64_t b = 0;
  std::int32_t support = 0;
};
struct EchoBurst {
  double t0_s = 0;
  std::vector<EchoCounterTick> ticks;
};
struct OnsetSummary {
  bool ok = false;
  double burst_octets = 0;
  double octets_per_pkt = 0;
  std::int32_t count = 0;
  std::vector<LadderSample> samples;
};

// ---- pure steps ----

// The ladder without the sizes at or above max_payload (> 0); the whole ladder
// when that leaves nothing.
[[nodiscard]] std::vector<std::int32_t> echo_payload_sizes(std::int32_t max_payload);
// The smallest echo a shrunk ladder keeps: four full frames, above the two
// frames a shaper lets pass at once, so every rung still crosses the line's rate.
inline constexpr std::int32_t kLadderFloorPayload = 6000;
// Echoes per payload the packet-quantum search sends at most.
inline constexpr int kQuantumAttempts = 4;
// At this scale the proportional ladder reaches the floor (6000 of 24000).
inline constexpr double kCompactLadderScale = 0.25;
// The ladder's payloads times scale (0 < scale <= 1; anything else is 1), largest
// first, each rounded to whole bytes: a slow line gets smaller echoes of the same
// proportions. Below kCompactLadderScale the smallest echo stays at the floor and
// only the spread above it shrinks by the scale (a compact ladder).
[[nodiscard]] std::vector<std::int32_t> scaled_payload_ladder(double scale);

// How a sweep at a scale spends its echoes: the sizes, the rounds of single
// echoes of each size, whether the packet-quantum echoes of the top size are
// that size's onset samples too, and the echoes it may repeat (a late reply, a
// quantum echo that disagreed) beyond them. A compact ladder is for a line whose
// byte share affords one echo of each size and a few spare echoes of the top
// size's bytes for the replies a busy host sees late.
struct LadderPlan {
  std::vector<std::int32_t> sizes;
  int rounds = 3;
  bool quantum_onsets = false;
  int spare_top_echoes = -1;  // -1: the probe's full worst case
  // The longest a reply's counter changes may span and still be one reply:
  // 25 ms, or for a compact ladder its largest reply's time on the slowest
  // line that gets one (a 2 Mbit/s line takes 35 ms for a reply of 8800 bytes
  // that no router held back, and a fixed 25 ms dropped every such reply).
  double max_span_s = 0.025;
};
[[nodiscard]] LadderPlan ladder_plan(double scale);
// A copy of the ticks, or empty when the burst is not the expected reply.
[[nodiscard]] std::vector<EchoCounterTick> accept_echo_burst(const std::vector<EchoCounterTick>& ticks, std::int64_t k,
                                                         std::int64_t b);
[[nodiscard]] ModalObservation modal_observation(const std::vector<EchoObservation>& observations);
// Distinct payloads whose octet totals are proportional to the payload; 0 when too few.
[[nodiscard]] std::int32_t payload_proportional_count(const std::vector<FingerprintTrial>& trials);
[[nodiscard]] OnsetSummary onset_summary(const std::vector<EchoBurst>& bursts, double max_span_s);
// Every counter change of a reply was read within max_gap_s of the read before
// it: the polling thread was not held up (a busy host) at its first byte, which
// would make the onset late, nor later, which would stretch its span.
[[nodiscard]] bool echo_polled_on_time(const std::vector<EchoCounterTick>& ticks, double max_gap_s);
// Two observations agree with the last: the packet quantum is decided early.
[[nodiscard]] bool observations_agree(const std::vector<EchoObservation>& observations);

// ---- the probe's I/O ----

struct RxCounterRead {
  std::uint32_t octets = 0;        // received octets (low 32 bits)
  std::uint32_t unicast_pkts = 0;  // received unicast packets (low 32 bits)
};
struct FingerprintIo {
  std::function<bool(RxCounterRead&)> read;  // false when the read failed
  // Blocking echo of the payload; true when the reply arrived. sent_s, when
  // given, receives qpc_seconds() taken just before the request is handed to
  // the kernel (left alone when nothing was sent).
  std::function<bool(std::uint32_t dest_be, const std::vector<std::uint8_t>& payload, int timeout_ms,
                     std::atomic<double>* sent_s)>
      echo;
  // The probe's clock (seconds) and its sleep; qpc_seconds and a real sleep
  // when empty.
  std::function<double()> now;
  std::function<void(double)> sleep;
  // For a probe that runs beside the user's traffic: the longest wait for a
  // quiet line before a burst (0: the probe's own, several seconds). A wait
  // that runs out sets *busy and ends the probe: the line is in use.
  double quiet_wait_s = 0;
  std::atomic<bool>* busy = nullptr;
};
// Counters of the interface read in the calling thread's namespace; echoes
// through the unprivileged ICMP socket, each counted in echo_requests_sent.
[[nodiscard]] FingerprintIo interface_fingerprint_io(int ifindex);

bool wait_quiet_line(const FingerprintIo& io, double max_wait_s, double window_ms, std::uint32_t max_octets,
                     std::uint32_t max_pkts);
// sent_s, when given, receives the time the echo left (0 when it never did):
// the sender thread may start late on a busy host, so a reply's onset is
// timed from there, not from the start of the watch.
bool echo_burst_with_counter_watch(const FingerprintIo& io, std::uint32_t dest_be,
                                   const std::vector<std::uint8_t>& payload, std::int64_t expected_pkts,
                                   std::vector<EchoCounterTick>& ticks, int timeout_ms, double* sent_s = nullptr);
// onsets, when given, receives the echoes whose replies were polled on time,
// timed from their send, for use as onset samples of that payload.
void probe_packet_quantum(const FingerprintIo& io, std::uint32_t dest_be, const std::vector<std::uint8_t>& payload,
                          double start_s, double budget_s, std::int32_t& k, std::int64_t& b, bool& ok,
                          FingerprintTrial* trial, std::vector<EchoBurst>* onsets = nullptr);

// size_scale shrinks every payload of phases 1 and 3 (scaled_payload_ladder);
// max_payload applies to the scaled sizes.
[[nodiscard]] NicFingerprint probe_nic_fingerprint(const FingerprintIo& io, const std::string& reflector,
                                                   int repetitions, double budget_s, std::int32_t max_payload,
                                                   double size_scale = 1.0);
// The probe on an interface; ifindex 0 or a reflector that is no IPv4 text gives
// the empty fingerprint at once.
[[nodiscard]] NicFingerprint probe_nic_fingerprint(int ifindex, const std::string& reflector, int repetitions,
                                                   double budget_s, std::int32_t max_payload,
                                                   double size_scale = 1.0);

struct EchoCeiling {
  bool usable = true;
  std::int32_t probes = 0;
  std::int32_t silent_payload = 0;
  std::int32_t silent_max = 0;
  double secs = 0;
  std::string verdict = "not probed";
};
[[nodiscard]] EchoCeiling probe_echo_ceiling(const FingerprintIo& io, const std::string& reflector, double budget_s);

}  // namespace lineest

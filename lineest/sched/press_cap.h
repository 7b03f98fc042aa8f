// What one upload press (and a tx re-measure) may put on the wire, and the
// prober that holds it to that: the band search, the second burst size, the
// floor bursts and the paced streams all send through it, so no stage of the
// press can take it past the cap, whatever the others spent.
#pragma once

#include <string>
#include <vector>

#include "lineest/probes/ttl_train.h"

namespace lineest {

// A press may spend one second of the uplink rate known before it starts (a
// committed line, the start-up's ballpark or the recent readings): a tenth of
// a ten-second upload test, two and a half times the press's own share (0.4 s
// of its reading), so a line that grew faster than it was known still reads.
// Lab presses spent up to a third of it (421 kB on a 10 Mbit/s uplink).
inline constexpr double kTxPressCap_s = 1.0;

// The cap in wire bytes: kTxPressCap_s of known_Bps, never more than
// ceiling_bytes (the band search's own worst case with its slope bursts);
// ceiling_bytes alone where no rate is known (known_Bps 0 or less).
[[nodiscard]] double tx_press_cap_bytes(double known_Bps, double ceiling_bytes);

// Counts the wire bytes of every burst and train it passes on and refuses the
// first that would take the total past cap_bytes: a refused burst is not
// sent and reads as lost (incomplete, nothing marked), a refused train gets
// no answer, and from then on cancelled() is true, so every stage stops where
// it stands. A burst's markers and the probe series pass uncounted (tens of
// bytes each).
class CappedProber final : public ActiveProber {
 public:
  CappedProber(ActiveProber& inner, double cap_bytes) : inner_(inner), cap_bytes_(cap_bytes) {}
  double sent_bytes() const { return sent_bytes_; }
  bool capped() const { return capped_; }

  TtlTrainResult send_ttl_train(const std::string& d, int ttl, int count, int payload, double timeout_s,
                                bool early_stop) override;
  OverflowProbeResult burst_overflow_probe(const std::string& marker, int ttl, int ifindex, int frames,
                                           double base_rtt_ms, const std::string& flood, int port) override;
  TtlSeriesResult ttl_probe_series(const std::string& d, const std::vector<int>& ttls, int count) override;
  MarkedBurst marked_burst(const std::string& marker, int ttl, int ifindex, const MarkedBurstPlan& plan,
                           const std::string& flood, int port) override;
  void sleep_s(double seconds) override { inner_.sleep_s(seconds); }
  bool cancelled() override { return capped_ || inner_.cancelled(); }
  double unix_now_s() override { return inner_.unix_now_s(); }
  double steady_s() override { return inner_.steady_s(); }

 private:
  // Takes `bytes` into the count; false (and capped from now on) when they do not fit.
  bool take(double bytes);
  ActiveProber& inner_;
  double cap_bytes_ = 0;
  double sent_bytes_ = 0;
  bool capped_ = false;
};

}  // namespace lineest

// The contention witness step of the per-flow tier: the capture's outbound
// IPv4 ICMP count is credited against the echo requests this program sent;
// what remains is ICMP of other programs riding the same uplink. Its rate times
// the serialization time of one full frame at the tx link rate says whether it
// could keep the uplink busy (rho >= 1, "contended") or not ("covered").
// A capture restart (any input lower than before) re-takes the base and credits
// nothing. The line is written only when its summary key changes.
#pragma once

#include <cstdint>
#include <string>

#include "lineest/decisions/contention_witness.h"
#include "lineest/capture/capture_records.h"

namespace lineest {

struct WitnessState {
  bool initialized = false;
  std::uint64_t tx_v4 = 0;
  std::uint64_t echo_requests = 0;
  std::uint64_t own = 0;
  double time_s = 0;
  CreditPool credits;
  bool credits_expired_seen = false;  // never cleared
  std::string key;
  // A byte-lane reset forgets the base and the credits (not the sticky flag nor the key).
  void reset() {
    initialized = false;
    tx_v4 = echo_requests = own = 0;
    time_s = 0;
    credits = {};
  }
};

// One step; returns the trace line to write (empty when the key did not change).
std::string contention_step(WitnessState& st, const EtwCaptureStatus& status, double now_s, std::uint64_t own_echoes,
                            double period_us, double link_Bps, double mtu_bytes);

// The capability word of a manifest value: "unknown", "cannot", "level", "available".
[[nodiscard]] const char* capability_word(int capability);

}  // namespace lineest

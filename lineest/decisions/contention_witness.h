// How busy were the medium and the line?
// - medium_utilisation: share of the link a capture interval used per direction
//   and the headroom left; on a half-duplex medium (Wi-Fi) both directions share
//   one channel, so their loads add.
// - the contention witness: witnessed ICMP messages are credited against the
//   echo requests this process sent (credits live up to max_age seconds, at most
//   8 entries); the rest is foreign. rho = foreign rate x serialization time of a
//   full frame; "covered" below 1, "contended" from 1 up.
// - limiter verdicts of one accounting window (who limited rx and tx).
// Pure functions except credit_foreign_messages, which updates its pool.
#pragma once

#include <cstdint>
#include <string>

namespace lineest {

struct MediumUtilisation {
  bool rx_valid = false;
  bool tx_valid = false;
  double rx_util = 0.0;
  double tx_util = 0.0;
  double rx_headroom = 0.0;  // bytes/s
  double tx_headroom = 0.0;
};

struct MediumSample {
  bool rx_present = false;
  bool tx_present = false;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_floor = 0;
  std::uint64_t tx_floor = 0;
  double seconds = 0.0;
  double rx_capacity = 0.0;  // bytes/s
  double tx_capacity = 0.0;
  int duplex = 0;            // 1 full, 2 half, 0 unknown
};

constexpr int kCreditPoolEntries = 8;

struct CreditPool {
  struct Entry {
    std::uint64_t count = 0;
    double age = 0.0;
  };
  Entry entries[kCreditPoolEntries];
  int n = 0;
};

struct WitnessSample {
  std::uint64_t seen = 0;
  std::uint64_t creditable = 0;
  std::uint64_t own = 0;
  double seconds = 0.0;
  double link_rate = 0.0;   // bytes/s
  double frame_bytes = 0.0;
  double period_us = 0.0;
  double max_age = 0.0;     // s
};

struct ContentionWitness {
  int cont = 0;  // 0 unknown, 1 covered, 2 contended
  std::uint64_t foreign = 0;
  std::uint64_t credited = 0;
  std::uint64_t own_avail = 0;
  std::uint64_t credit_left = 0;
  std::uint64_t credit_expired = 0;
  bool own_exceeds = false;
  double foreign_rate = 0.0;
  double ser_us = 0.0;
  double rho = 0.0;
  double foreign_in_period = 0.0;
  double q_us = 0.0;
};

struct LimiterVerdict {
  int limiter = 0;  // 1 sender, 2 receiver, 3 line, other undecided
  int basis = 0;    // 1 rcvwnd, 2 split, other none
};

[[nodiscard]] MediumUtilisation medium_utilisation(const MediumSample& s);
[[nodiscard]] bool fills_headroom(const MediumUtilisation& mu, int direction, double rate_Bps);
[[nodiscard]] std::string duplex_name(int duplex);
// The occupancy as the flow line shows it: the duplex name, then ",rx" and ",tx"
// with each direction's utilisation in percent ("-" without a value), e.g.
// "hd,rx40,tx-"; "-" alone when neither direction has one.
[[nodiscard]] std::string occupancy_text(int duplex, const MediumUtilisation& mu);
ContentionWitness credit_foreign_messages(const WitnessSample& s, CreditPool& pool);
[[nodiscard]] std::string contention_witness_text(const ContentionWitness& w);
[[nodiscard]] std::string contention_name(int cont);
[[nodiscard]] LimiterVerdict rx_limiter_verdict(bool window_flag, bool receiver_flag);
[[nodiscard]] LimiterVerdict tx_limiter_verdict(std::uint64_t sender, std::uint64_t receiver,
                                                std::uint64_t line);
[[nodiscard]] std::string limiter_name(int limiter);
[[nodiscard]] std::string window_limit_name(int basis);

}  // namespace lineest

/*
 * Turns the capture's running ICMP totals into per-step differences, has them credited against
 * this program's own echoes, and returns a trace line when the summary changes. WitnessState
 * carries the previous totals, the unused credits and the last key from one call to the next. Each
 * call moves the base forward, whether or not it returns text.
 */
#include "lineest/decisions/contention_step.h"

#include "lineest/capture/flow_stores.h"

namespace lineest {
namespace {

constexpr double kCreditLife_s = 4.0;  // an own echo the capture has not seen within 4 s never will be

const char* bit(std::uint64_t v) { return v != 0 ? "1" : "0"; }

}  // namespace

const char* capability_word(int capability) {
  switch (capability) {
    case 1: return "cannot";
    case 2: return "level";
    case 3: return "available";
    default: return "unknown";
  }
}

std::string contention_step(WitnessState& st, const EtwCaptureStatus& s, double now_s, std::uint64_t own_echoes,
                            double period_us, double link_Bps, double mtu_bytes) {
  WitnessSample in;
  in.link_rate = link_Bps;
  in.frame_bytes = mtu_bytes;
  in.period_us = period_us;
  in.max_age = kCreditLife_s;
  // Every input is checked before the unsigned subtractions, since 5 - 7 would wrap to nearly
  // 2^64. When the check fails, the sample keeps zero counts and zero seconds, and the verdict is
  // unknown.
  if (st.initialized && s.icmp_tx_v4 >= st.tx_v4 && s.icmp_echo_requests >= st.echo_requests &&
      own_echoes >= st.own && now_s >= st.time_s) {
    in.seen = s.icmp_tx_v4 - st.tx_v4;
    in.creditable = s.icmp_echo_requests - st.echo_requests;
    in.own = own_echoes - st.own;
    in.seconds = now_s - st.time_s;
  } else {
    st.initialized = true;
    st.credits = {};
  }
  st.tx_v4 = s.icmp_tx_v4;
  st.echo_requests = s.icmp_echo_requests;
  st.own = own_echoes;
  st.time_s = now_s;
  const ContentionWitness w = credit_foreign_messages(in, st.credits);
  // Sticky, so repeated expiries change the key only once.
  if (w.credit_expired != 0) st.credits_expired_seen = true;
  // The key holds zero or nonzero per counter, not the count: records going from 5 to 900 write no
  // new line. It always contains separators, so it differs from the initial empty key and the
  // first step returns text.
  std::string key = std::string(capability_word(s.icmp_capability)) + "|" + std::to_string(s.icmp_level) + "|";
  for (const std::uint64_t v : {s.icmp_records, s.icmp_admitted, s.icmp_time_exceeded, s.icmp_no_hop,
                                s.icmp_undecoded, s.icmp_ring_drops})
    key += std::string(bit(v)) + "|";
  key += contention_name(w.cont) + "|" + (st.credits_expired_seen ? "1" : "0");
  if (key == st.key) return {};
  st.key = key;
  IcmpWitnessCounters c;
  c.records = s.icmp_records;
  c.outbound = s.icmp_tx;
  c.outbound_v4 = s.icmp_tx_v4;
  c.echo_requests = s.icmp_echo_requests;
  c.v6 = s.icmp_v6;
  c.admitted = s.icmp_admitted;
  c.time_exceeded = s.icmp_time_exceeded;
  c.unreachable = s.icmp_unreachable;
  c.echo_replies = s.icmp_echo_replies;
  c.no_hop = s.icmp_no_hop;
  c.undecoded = s.icmp_undecoded;
  c.ring_drops = s.icmp_ring_drops;
  c.discarded = s.icmp_discarded;
  return icmp_witness_text(s.icmp_capability, s.icmp_level, c, s.icmp_ring_fill) + contention_witness_text(w);
}

}  // namespace lineest

/*
 * Carries a router queue reading through its life: judging whether the stored one still holds,
 * building the request for a new burst series, and turning the result into a candidate plus trace
 * text. The reference rate links the last two steps: the request takes only the number, so the
 * caller has to hand its source name to router_fifo_tail_outcome separately. A later and better
 * rate goes through reconvert_fifo_reading, which edits the stored reading in place. Nothing here
 * writes to the store. The receive-rate helper at the end stands apart from the queue logic.
 */
#include "lineest/sched/router_fifo.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "lineest/base/units.h"
#include "lineest/store/line_store.h"

namespace lineest {
namespace {

constexpr double kReuseMaxAgeS = 2592000;  // 30 days
constexpr double kSecondsPerDay = 86400;
constexpr int kMinPackets = 96;
// This is 96 doubled five times, so the doubling loops below land exactly on the cap.
constexpr int kMaxPackets = 3072;
constexpr double kFirstBurstQueueShare = 1.5;  // the first burst carries 1.5 x the stored Q
constexpr double kBodyWireBytes = 1514;
constexpr int kMinMeasuredTier = 3;
constexpr double kMbitPerBps = 8 / 1e6;
constexpr std::string_view kPrefix = "router uplink FIFO: ";

std::string fmt(const char* f, double a, double b) {
  char buf[96];
  std::snprintf(buf, sizeof buf, f, a, b);
  return buf;
}

}  // namespace

FifoValidity router_fifo_validity(const RouterFifo& fifo, bool wireless, double now_s) {
  FifoValidity v;
  // A reading without a timestamp gets -1. A timestamp ahead of now_s gives a negative age too,
  // and the age rule below rejects both.
  v.age_s = fifo.t > 0 ? now_s - fifo.t : -1;
  v.wired_on_wireless = wireless && fifo.medium == "wired" && is_burst_fifo_method(fifo.method);
  const std::string& own = wireless ? std::string("burst_knee") : std::string("burst_tail");
  v.reuse = fifo.is_set() &&
            (v.wired_on_wireless || (v.age_s >= 0 && v.age_s < kReuseMaxAgeS && fifo.method == own));
  return v;
}

std::string router_fifo_summary(const RouterFifo& fifo) {
  std::string t = router_fifo_text(fifo);
  // Cut only when the prefix really leads, so other text passes unchanged and callers that add the
  // prefix themselves do not print it twice.
  if (t.compare(0, kPrefix.size(), kPrefix) == 0) t.erase(0, kPrefix.size());
  return t;
}

std::string router_fifo_reused_line(const RouterFifo& fifo, const FifoValidity& v) {
  char age[48];
  std::snprintf(age, sizeof age, ", %.1f d old", v.age_s / kSecondsPerDay);
  return std::string(kPrefix) + "reused (" + router_fifo_summary(fifo) + age +
         (v.wired_on_wireless ? ", the gateway's wired reading" : "") + ")";
}

double nic_rx_tau_ms(const NicRecord& nic) {
  double v = 0;
  if (nic.nic_fp.version >= 2 && is_known_law_name(nic.nic_fp.byte_law.klass) && nic.nic_fp.byte_law.flush_us > 0) {
    v = nic.nic_fp.byte_law.flush_us;
  }
  // The larger of the two times wins, both in microseconds until the final division. Since v
  // starts at 0 the result cannot be negative, and the finite check keeps a NaN or infinite tau
  // out.
  if (nic.coalescing.present() && std::isfinite(nic.coalescing.tau_us)) v = std::max(nic.coalescing.tau_us, v);
  return v / kUsPerMs;
}

int first_burst_packets(const RouterFifo& stored) {
  if (!stored.is_set()) return kMinPackets;
  // A stored Q of 200000 bytes gives 300000 / 1514, about 198 packets, so 96 doubles to 192 and
  // then to 384.
  const double l = stored.q_bytes * kFirstBurstQueueShare / kBodyWireBytes;
  int packets = kMinPackets;
  while (l > packets && packets < kMaxPackets) packets *= 2;
  return std::min(packets, kMaxPackets);
}

// The loop tests the doubled size before taking it. With 1000000 bytes, three bursts of 192
// packets need 872064 and fit, three of 384 do not, so the result is 192. A budget too small even
// for three bursts of 96 still returns 96.
int first_burst_packets_within(double budget_bytes) {
  constexpr int kBurstsOfOneReading = 3;
  int packets = kMinPackets;
  while (packets < kMaxPackets && kBurstsOfOneReading * 2.0 * packets * kBodyWireBytes <= budget_bytes) packets *= 2;
  return packets;
}

BurstTailRequest router_fifo_tail_request(const FifoTailInputs& in) {
  BurstTailRequest r;
  r.host = in.host;
  r.hop_ttl = in.hop_ttl;
  r.if_index = in.if_index;
  r.flood_host = in.flood_host;
  r.local_bind.clear();
  r.line_rate = router_fifo_reference(in).first;
  r.rx_tau_ms = in.rx_tau_ms;
  r.byte_cap = 10485760;
  r.time_cap_s = 6.0;
  r.marker_spacing_ms = 0.5;
  r.max_in_flight = 128;
  r.pace_factor = 3.0;
  // A null stored pointer and an unset reading both start at 96 packets.
  r.packets = in.stored != nullptr ? first_burst_packets(*in.stored) : kMinPackets;
  return r;
}

std::pair<double, std::string> router_fifo_reference(const FifoTailInputs& in) {
  // Unlike knee_pace, this does not look at the age of the measured line.
  if (in.tx_committed != nullptr && in.tx_committed->tier >= kMinMeasuredTier && in.tx_committed->bps > 0) {
    return {in.tx_committed->bps, "measured"};
  }
  if (in.tx_ballpark_Bps > 0) return {in.tx_ballpark_Bps, "ballpark"};
  return {0.0, ""};
}

std::string router_fifo_keep_text(const RouterFifo& stored) {
  return stored.is_set() ? "kept " + router_fifo_summary(stored) : "no stored Q";
}

FifoReconversion reconvert_fifo_reading(RouterFifo& fifo, const std::string& seat_medium, double rate_Bps,
                                        const std::string& source) {
  FifoReconversion out;
  // An empty medium means it is unknown where the reading was taken, so it is left alone like one
  // from another medium.
  if (!fifo.is_set() || fifo.medium.empty() || fifo.medium != seat_medium) return out;
  // The copy has to come before rebase, which changes fifo in place: the trace line prints old and
  // new values side by side.
  const RouterFifo before = fifo;
  const bool ballpark = source == "ballpark";
  if (fifo.rebase(rate_Bps, source)) {
    // The knee method is tested first, so a radio reading is never described as a wired tail,
    // whatever its c_src says.
    const char* kind = before.method == "burst_knee" ? "ballpark-paced radio knee"
                       : before.c_src == "slope"     ? "slope-converted wired tail"
                                                     : "ballpark-converted wired tail";
    char buf[320];
    std::snprintf(buf, sizeof buf, "%sre-converted the %s Q %.0f -> %.0f KB (D %.1f ms, C %.0f -> %.0f Mbit/s, %s)",
                  std::string(kPrefix).c_str(), kind, before.q_bytes / kBytesPerKiB, fifo.q_bytes / kBytesPerKiB,
                  before.q_delay_ms, before.c_bps * kMbitPerBps, rate_Bps * kMbitPerBps,
                  ballpark ? "the minimum of its fill slope and the startup tx ballpark" : "measured tx line");
    out.changed = true;
    out.text = buf;
    return out;
  }
  // Only a slope-converted tail that met a ballpark explains why it was kept; in the other
  // unchanged cases the text stays empty.
  if (ballpark && before.method == "burst_tail" && before.c_src == "slope" && before.c_bps > 0 &&
      before.q_delay_ms > 0) {
    char buf[320];
    std::snprintf(buf, sizeof buf,
                  "%skept Q ~%.0f KB (D %.1f ms) \xe2\x80\x94 its fill-slope C %.0f Mbit/s is not above the startup "
                  "tx ballpark %.0f (C = the minimum of both)",
                  std::string(kPrefix).c_str(), before.q_bytes / kBytesPerKiB, before.q_delay_ms,
                  before.c_bps * kMbitPerBps, rate_Bps * kMbitPerBps);
    out.text = buf;
  }
  return out;
}

// Sets neither a medium nor a drain rate, since the edge supplies none here. Its method also
// matches neither seat's own method, so the age rule in router_fifo_validity does not accept it.
RouterFifo overflow_edge_candidate(const OverflowEdge& edge, double now_s) {
  RouterFifo candidate;
  candidate.q_bytes = edge.q_bytes;
  candidate.q_delay_ms = edge.q_delay_ms;
  candidate.method = "overflow_edge";
  candidate.band.lo = edge.band_low;
  candidate.band.hi = edge.band_high;
  candidate.t = now_s;
  return candidate;
}

FifoTailOutcome router_fifo_tail_outcome(const BurstTailResult& r, const RouterFifo& stored,
                                         const std::string& medium, double now_s, const std::string& ref_src) {
  FifoTailOutcome o;
  const std::string stats = fmt("%.1f s, %.1f MB", r.elapsed_s, r.bytes_sent / 1e6);
  if (r.ok) {
    RouterFifo c;
    c.q_bytes = r.q_bytes;
    c.q_delay_ms = r.d_tail_ms;
    c.method = r.method.empty() ? "burst_tail" : r.method;
    c.band.lo = r.q_min;
    c.band.hi = r.q_max;
    c.t = now_s;
    c.medium = medium;
    c.c_bps = r.c_rate;
    // The series knows its reference only as "ref"; the candidate stores where that rate came
    // from, because reconvert_fifo_reading later depends on c_src. An unrecognized source is
    // stored as empty.
    c.c_src = r.c_source == "ref" ? ref_src : (r.c_source == "slope" ? "slope" : "");
    // The trace keeps the word "ref" for a measured reference and names another source, such as
    // "ballpark", outright.
    const std::string source = r.c_source == "ref" && ref_src != "measured" ? ref_src : r.c_source;
    char text[192];
    std::snprintf(text, sizeof text, "%d clean / %d bursts, C=%.0f Mbit/s (%s), %s", r.n_clean, r.n_bursts,
                  r.c_rate * kMbitPerBps, source.c_str(), stats.c_str());
    o.has_candidate = true;
    o.candidate = c;
    o.text = text;
    return o;
  }
  const std::string word = !r.outcome.empty() ? r.outcome : (!r.reason.empty() ? r.reason : "no reading");
  o.refused = true;
  // A cancelled run says nothing about the line, so it alone among the refusals leaves the pass
  // open for another attempt.
  o.blocks_pass = r.outcome != "cancelled";
  char counts[64];
  std::snprintf(counts, sizeof counts, "%d clean / %d bursts, ", r.n_clean, r.n_bursts);
  o.text = std::string(kPrefix) + "refused (" + word + ") \xe2\x80\x94 " + counts + stats + "; " +
           router_fifo_keep_text(stored);
  return o;
}

}  // namespace lineest

namespace lineest {

double window_rx_rate(const RxWindowSnapshot& snap, bool read_ok, std::uint32_t rx_octets_now, double now_s) {
  constexpr double kMinWindowS = 0.05;     // shorter windows give no rate
  constexpr double kImpossibleBps = 1.25e10;  // 100 Gbit/s: a counter jump, not traffic
  if (!snap.ok || !read_ok) return 0;
  const double dt = now_s - snap.t_s;
  // Written as a negated comparison so that a NaN duration is refused together with short and
  // negative ones.
  if (!(dt > kMinWindowS)) return 0;
  // Unsigned 32-bit subtraction survives one counter wrap: from 4294967000 to 704 it yields 1000
  // bytes. A second wrap within the window would go unnoticed.
  const double rate = static_cast<double>(static_cast<std::uint32_t>(rx_octets_now - snap.rx_octets)) / dt;
  return rate >= kImpossibleBps ? 0 : rate;
}

}  // namespace lineest

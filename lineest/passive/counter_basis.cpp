#include "lineest/passive/counter_basis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace lineest {
namespace {

constexpr double kDefaultMtu = 1500;
constexpr double kFrameOverhead = 22;  // Ethernet header, VLAN tag and frame check
constexpr double kMinWireBound = 1522;
constexpr double kDefaultGsoMax = 65536;  // the kernel's GSO maximum unless the link sets its own
// Headers each wire segment of a TCP upload carries: Ethernet, IPv4, TCP with time stamps.
constexpr double kSegmentHeaderBytes = 66;
constexpr double kIpTcpHeaderBytes = 52;  // IPv4, TCP with time stamps: MTU - MSS
// A send counter counts super-packets when polls whose packets average more
// than a wire frame carry at least this share of its bytes. Judged by bytes,
// not by the mean packet: an upload's own small packets (pure ACKs, probes)
// pull the mean under a frame while every data packet is a super-packet; a
// rare poll whose packet count lagged its octets stays a small share.
constexpr double kMergedShare = 0.5;

}  // namespace

double counter_wire_bound(double mtu) {
  const double m = mtu > 0 ? mtu : kDefaultMtu;
  return std::max(m + kFrameOverhead, kMinWireBound);
}

double send_counter_unit_bound(double wire_bound, const NicOffloads& offloads, double gso_max_bytes) {
  const bool tso_active = offloads.lso.op4 == 1 || offloads.lso.op6 == 1;
  if (!tso_active) return wire_bound;
  const double gso = gso_max_bytes > 0 ? gso_max_bytes : kDefaultGsoMax;
  return std::max(wire_bound, gso + kFrameOverhead);
}

PollSeries wire_basis_send_series(const PollSeries& series, double mtu) {
  PollSeries out = series;
  const double mss = (mtu > 0 ? mtu : kDefaultMtu) - kIpTcpHeaderBytes;
  const std::size_t n = std::min(series.octets.size(), series.pkts.size());
  for (std::size_t j = 0; j < n; ++j) {
    const double pkts = static_cast<double>(std::max<std::int64_t>(0, series.pkts[j]));
    const double octets = static_cast<double>(series.octets[j]);
    const double payload = octets - pkts * kSegmentHeaderBytes;
    if (pkts <= 0 || payload <= 0) continue;  // a poll without packets has no segment count to restore
    const double segments = std::max(pkts, std::ceil(payload / mss - 1e-9));
    out.octets[j] = series.octets[j] + static_cast<std::int64_t>(std::llround((segments - pkts) * kSegmentHeaderBytes));
  }
  return out;
}

bool counts_super_packets(const PollSeries& series, double mtu) {
  const double bound = counter_wire_bound(mtu);
  double octets = 0, merged = 0;
  for (std::size_t j = 0; j < series.octets.size() && j < series.pkts.size(); ++j) {
    const double o = static_cast<double>(series.octets[j]);
    octets += o;
    if (series.pkts[j] > 0 && o / static_cast<double>(series.pkts[j]) > bound) merged += o;
  }
  return octets > 0 && merged >= kMergedShare * octets;
}

std::int64_t series_octets(const PollSeries& series) {
  std::int64_t sum = 0;
  for (const std::int64_t o : series.octets) sum += o;
  return sum;
}

bool record_post_merge(BasisCert& cert, int direction, double avg_bpp, double ub, double now) {
  bool& flag = direction == 1 ? cert.tx : cert.rx;
  if (flag) return false;
  flag = true;
  (direction == 1 ? cert.bpp_tx : cert.bpp_rx) = avg_bpp;
  cert.ub = ub;
  cert.t = now;
  return true;
}

std::string post_merge_line(int direction, double avg_bpp, double ub, double max_step_bpp, long long pkts) {
  char buf[200];
  std::snprintf(buf, sizeof buf,
                "counter basis: %s counter is POST-MERGE (avgpkt %.1f > wire ub %.1f, max/step %.1f, pkts %lld) - ml "
                "selector abstains",
                direction == 1 ? "tx" : "rx", avg_bpp, ub, max_step_bpp, pkts);
  return buf;
}

}  // namespace lineest

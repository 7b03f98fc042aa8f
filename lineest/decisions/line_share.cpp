#include "lineest/decisions/line_share.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace lineest {
namespace {

constexpr double kLineFraction = 0.05;  // others using 5 % of the line are noticeable
constexpr double kFloor_Bps = 37500;    // 0.3 Mbit/s: below it is background chatter
constexpr double kFullShare = 0.8;      // a direction this full queues what crosses it
constexpr double kOthersShare = 0.5;    // ... and filled by others when they carry half of it
constexpr int kMeasuredTier = 3;
// Another device's stream that holds one rate beside every one of our
// transfers for an hour (a download capped in its settings) is rare; one that
// does so for 20 minutes is not.
constexpr double kRepeatOverS = 3600;
constexpr int kRepeatEarlier = 2;  // earlier readings of the value besides this one
constexpr double kRepeatBand = 0.05;
constexpr double kBitsPerByte = 8;
constexpr double kBitsPerMbit = 1e6;

bool exceeds(double more, double less, const ShareWindow& w, double bar_Bps, double own) {
  return more - less > bar_Bps * w.seconds + own * w.step_s / w.seconds;
}

double or_own(double bound, double own) { return bound >= 0 ? bound : own; }

double bar(double line) { return line > 0 ? std::max(line * kLineFraction, kFloor_Bps) : kFloor_Bps; }

}  // namespace

bool LineShare::any(int d) const {
  const int i = d == 0 ? 0 : 1;
  return foreign[i] || lan_bytes[i] || acks_held[i] || lan_flows || monitor || unwitnessed;
}

LineShare line_share(const ShareWindow& w) {
  LineShare s;
  if (w.seconds > 0) {
    s.judged = true;
    const double rx_wide = or_own(w.own_rx_wide, w.own_rx), tx_wide = or_own(w.own_tx_wide, w.own_tx);
    const double rx_narrow = or_own(w.own_rx_narrow, w.own_rx), tx_narrow = or_own(w.own_tx_narrow, w.own_tx);
    s.foreign = {exceeds(w.wan_rx, rx_wide, w, bar(w.rx_line), w.own_rx),
                 exceeds(w.wan_tx, tx_wide, w, bar(w.tx_line), w.own_tx)};
    s.lan_bytes = {exceeds(rx_narrow, w.wan_rx, w, kFloor_Bps, w.own_rx),
                   exceeds(tx_narrow, w.wan_tx, w, kFloor_Bps, w.own_tx)};
    s.others_Bps = {std::max(w.wan_rx - rx_wide, 0.0) / w.seconds, std::max(w.wan_tx - tx_wide, 0.0) / w.seconds};
    // Full over the span, or for a run of reads inside it: a housemate's
    // download ramps up behind our upload's queue and then holds the line.
    const auto filled_by_others = [&](int i, double wan, double held, double line) {
      const bool full = wan >= kFullShare * line * w.seconds || held >= kFullShare * line;
      return s.foreign[i] && line > 0 && full && s.others_Bps[i] >= kOthersShare * line;
    };
    s.acks_held = {filled_by_others(1, w.wan_tx, w.wan_tx_held, w.tx_line),
                   filled_by_others(0, w.wan_rx, w.wan_rx_held, w.rx_line)};
  }
  s.lan_flows = w.lan_flows > 0;
  // A standing verdict of the monitor says something only where no span judged
  // the window; its RTT verdicts only where no meter could have judged it.
  s.monitor = !s.judged && (w.monitor_foreign || w.monitor_lan || (!w.meter && w.monitor_rtt));
  s.unwitnessed = !s.judged && !w.meter;
  return s;
}

SharedCommit shared_commit(int direction, const LineShare& share, int tier, double reading, bool line_set,
                           double line_value, bool repeated) {
  const int d = direction == 0 ? 0 : 1;
  if (!share.any(d)) return SharedCommit::pass;
  if (share.lan_bytes[d]) return SharedCommit::hold;
  const bool others = share.foreign[d] || share.acks_held[d] || share.monitor;
  // Nothing but the missing witness, and the value seen over an hour (not
  // below a bound the line already carried): as good as a watched window.
  if (share.unwitnessed && repeated && !others && !share.lan_flows &&
      (!line_set || reading >= (1.0 - kRepeatBand) * line_value))
    return SharedCommit::pass;
  if (line_set && reading < line_value) return SharedCommit::hold;
  if (tier < kMeasuredTier) return SharedCommit::pass;
  if (others) return SharedCommit::lower_bound;
  // LAN flows: only the meter can show every byte of this direction crossed
  // the line and nobody else's did.
  if (share.lan_flows && !share.judged) return SharedCommit::lower_bound;
  return share.unwitnessed ? SharedCommit::lower_bound : SharedCommit::pass;
}

bool unwitnessed_repeat(const std::vector<std::pair<double, double>>& history, double now, double reading) {
  int earlier = 0;
  double oldest = now;
  for (const auto& [t, v] : history) {
    if (t >= now || !(v > 0) || std::abs(reading - v) > kRepeatBand * v) continue;
    ++earlier;
    oldest = std::min(oldest, t);
  }
  return earlier >= kRepeatEarlier && now - oldest >= kRepeatOverS;
}

std::string line_share_text(int direction, const LineShare& share) {
  const int d = direction == 0 ? 0 : 1;
  std::string t;
  const auto add = [&](const std::string& part) { t += (t.empty() ? "" : ", ") + part; };
  if (share.foreign[d]) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "other devices ~%.1f Mbit/s", share.others_Bps[d] * kBitsPerByte / kBitsPerMbit);
    add(buf);
  }
  if (share.lan_bytes[d]) add("LAN bytes in our counters");
  if (share.acks_held[d]) {
    char buf[80];
    std::snprintf(buf, sizeof buf, "others ~%.1f Mbit/s filled the %s our acknowledgements use",
                  share.others_Bps[1 - d] * kBitsPerByte / kBitsPerMbit, d == 0 ? "upload" : "download");
    add(buf);
  }
  if (share.lan_flows) add("LAN flows");
  if (share.monitor) add("shared-line verdict");
  if (share.unwitnessed && t.empty()) add("no WAN meter: others on the line would go unseen");
  return t;
}

}  // namespace lineest

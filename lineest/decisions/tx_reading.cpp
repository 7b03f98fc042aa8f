#include "lineest/decisions/tx_reading.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "lineest/analysis/ack_clock_span.h"
#include "lineest/analysis/capture_pace.h"
#include "lineest/analysis/rate_compare.h"
#include "lineest/analysis/stats.h"
#include "lineest/decisions/tx_decision.h"

namespace lineest {
namespace {

constexpr std::size_t kStretchTextBytes = 320;
constexpr std::size_t kSustainedTextBytes = 96;
// A path that lost more than this share of an upload's segments did not hold
// the sender at the line's rate: its sent bytes are no reading. A few resent
// segments are no drop at the line either: a sender probes the tail of every
// burst it sends (a tail loss probe) whatever held it.
constexpr double kMaxResentShare = 0.1;
constexpr double kMinResentSegments = 16;
// More than that resent while the uplink queue stood is the queue overflowing
// (a shallow buffer drops what a sender's window adds above it): the line
// still held the sender, and what it sent while sending, less what it resent,
// is what the line delivered. It delivered steadily where its window rates lie
// between that and that plus what it resent, within this either way (the
// lab's 10 Mbit/s uplink with a 16 kB bucket: through an 80 ms queue, 8.7 %
// resent, windows at the line, 1 % under what it delivered; through a 10 ms
// queue, 10-18 % resent, windows 10-15 % above what it delivered).
constexpr double kOverflowAgreement = 1.1;
// The send rate of a sender the line held and the ACK clock's reading of the
// same upload agree within this; further apart, something else ran beside it.
constexpr double kSentAckAgreement = 1.1;
// The uplink queue's drain reads what a held sender carried when its RTT
// samples span this long: over shorter spans the send bytes' long windows do.
constexpr double kMinDrainSpanMs = 1000;
constexpr double kBucketPickExcess = 1.5;  // a pick this far above a dry bucket's slowest stretch is no reading
// Resent share up to which the slowest stretch raises what the upload carried
// (a stretch whose segments were lost and resent reads faster than the line).
constexpr double kRaiseResentShare = 0.01;
// The boost shape: the upload's first quarter of busy time ran this far above
// its last half (the lab's boost lines: 1.8-1.9 x its slowest stretch; a busy
// computer's stalled stretch: 1.16 x).
constexpr double kStretchBucketExcess = 1.25;
constexpr double kBucketHeadShare = 0.25;
constexpr double kBucketTailShare = 0.5;
// Its last half holds near the slowest stretch (the bucket stays dry) and no
// 200 ms of it comes back up to halfway between the two rates (a stall the
// sender or the computer caused recovers; a dry bucket does not).
constexpr double kBucketTailOverSlowest = 1.15;
constexpr double kBucketRecoveryShare = 0.5;
constexpr std::int64_t kBucketBinUs = 100'000;
constexpr std::size_t kRecoveryBins = 2;
constexpr std::size_t kMinBucketBins = 8;  // 800 ms of busy time: a shorter upload shows no shape
constexpr double kUsPerSecond = 1e6;

void say(const TxDecisionHooks& hooks, const std::string& text) {
  if (hooks.note) hooks.note(text);
}

std::string resent_text(double share) {
  if (share < 0) return "resent segments unknown";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %% resent", 100.0 * share);
  return buf;
}

// The series' 100 ms bin rates from its first busy bin to its last (bytes/s).
std::vector<double> busy_span_bins(const PollSeries& series, double active_Bps) {
  std::vector<double> bins;
  const std::size_t n = std::min(series.t_us.size(), series.octets.size());
  if (n < 2) return bins;
  const std::int64_t t0 = series.t_us.front();
  for (std::size_t i = 1; i < n; ++i) {
    const std::int64_t dt = series.t_us[i] - t0;
    if (dt < 0) return {};
    const auto b = static_cast<std::size_t>(dt / kBucketBinUs);
    if (b > kMinBucketBins * 1000) return {};  // no capture is that long: not a series to shape
    if (bins.size() <= b) bins.resize(b + 1, 0.0);
    bins[b] += static_cast<double>(series.octets[i]);
  }
  for (double& b : bins) b *= kUsPerSecond / static_cast<double>(kBucketBinUs);
  const auto busy = [&](double r) { return r > active_Bps; };
  const auto first = std::find_if(bins.begin(), bins.end(), busy);
  const auto last = std::find_if(bins.rbegin(), bins.rend(), busy);
  if (first == bins.end()) return {};
  // The last bin is partial where the series ended inside it: it is left out.
  return std::vector<double>(first, last.base() - (last == bins.rbegin() ? 1 : 0));
}

double mean_of(const std::vector<double>& v, std::size_t from, std::size_t to) {
  if (to <= from) return 0.0;
  double s = 0;
  for (std::size_t i = from; i < to; ++i) s += v[i];
  return s / static_cast<double>(to - from);
}

}  // namespace

bool upload_shows_bucket(const PollSeries& series, double slowest_Bps, double active_Bps) {
  if (!(slowest_Bps > 0)) return false;
  if (capture_pace(series).untrusted) return false;  // a late capture makes stalls of its own
  const std::vector<double> bins = busy_span_bins(series, active_Bps);
  if (bins.size() < kMinBucketBins) return false;
  const auto head_end = static_cast<std::size_t>(std::ceil(kBucketHeadShare * static_cast<double>(bins.size())));
  const auto tail_begin =
      static_cast<std::size_t>(std::floor((1.0 - kBucketTailShare) * static_cast<double>(bins.size())));
  const double head = mean_of(bins, 0, head_end);
  const double tail = mean_of(bins, tail_begin, bins.size());
  if (!(tail > 0) || head < kStretchBucketExcess * tail) return false;
  if (tail > kBucketTailOverSlowest * slowest_Bps) return false;
  const double recovered = tail + kBucketRecoveryShare * (head - tail);
  for (std::size_t i = tail_begin; i + kRecoveryBins <= bins.size(); ++i) {
    if (mean_of(bins, i, i + kRecoveryBins) >= recovered) return false;
  }
  return true;
}

TxReading read_tx_transfer(const TxDecisionInput& in, const TxDecisionHooks& hooks, double reference) {
  static const PollSeries kEmpty;
  const PollSeries& rx = in.rx ? *in.rx : kEmpty;
  const PollSeries& tx = in.tx ? *in.tx : kEmpty;
  TxReading r;
  r.stats.sane = 1;
  RankerPick& pick = r.pick;
  r.basis_flagged = hooks.counter_basis_flags && hooks.counter_basis_flags(tx);
  if (!in.own_flood && !r.basis_flagged && hooks.ranker_pick) {
    pick = hooks.ranker_pick(rx, tx, in.min_rtt_ms, reference, &r.stats);
  }
  // A coalescing receiver's stretch ACKs cover a drifting number of bytes
  // each: neither the pick nor a reading of their count is the line. A sender
  // the line holds sends what the ACKs return, and a line that dropped some of
  // its segments held it: over long windows its own bytes, less what it
  // resent, read the line.
  // A queue that stood at the uplink through the upload (the RTT sampler's
  // queue-slope verdict) held the sender as a loss does.
  // A queue that emptied later while the sender sent on below the line did
  // not hold it there. A drain over a second or more still reads what the
  // line carried while the queue stood, and the bytes over long windows read
  // the line where they agree with the drain (their mode is the windows it
  // held); further below it, they read the sender's fallback.
  r.sent_long_Bps = hooks.sent_sustained_rate ? hooks.sent_sustained_rate(tx) : std::nullopt;
  r.drain_net_Bps = std::max(0.0, in.queue_drain_Bps - non_data_send_rate(tx));
  const bool long_drain = r.drain_net_Bps > 0 && in.queue_drain_span_ms >= kMinDrainSpanMs;
  r.hold_broken = in.queue_emptied && !long_drain &&
                  !(r.drain_net_Bps > 0 && r.sent_long_Bps && *r.sent_long_Bps * kSentAckAgreement >= r.drain_net_Bps);
  r.queue_stood =
      uplink_queue_stood(in.tx_backlog, in.backlog_excess_ms, in.sat_rtt_min_infl_ms, in.backlog_tail_ms) &&
      !r.hold_broken;
  // What a sender the line held sent over long windows. Its own bytes count
  // what it added to a queue still filling (a sender grows its window into a
  // deep buffer by about a segment a round trip, a few per cent of a slow
  // uplink): while the queue stood, the bytes sent between the RTT sampler's
  // probes over the time between their leaving the queue read only what the
  // line carried.
  // The sampler's bytes are the interface's: the program's own exchanges with
  // the router, which never cross the line, are taken out at their epoch rate.
  // A queue that overflowed (more resent than a line drops at its edge) held
  // the sender too. Its drain then counts the segments it dropped with those
  // it carried (the lab read 12.8-16.2 Mbit/s on a 10 Mbit/s line): what it
  // sent while sending, less what it resent, is what the line delivered of
  // it, where its window rates show it sent steadily at about that rate.
  const double kept_share = 1.0 - std::clamp(in.resent_share, 0.0, 1.0);
  r.upload_Bps =
      std::max(0.0, busy_rate(tx, in.trigger_Bps).value_or(series_mean_rate(tx)) - non_data_send_rate(tx));
  r.transfer.sent_Bps = r.upload_Bps * kept_share;
  r.overflowed = r.queue_stood && in.resent_share > kMaxResentShare;
  r.overflow_steady = r.overflowed && r.sent_long_Bps && *r.sent_long_Bps > 0 && r.transfer.sent_Bps > 0 &&
                      *r.sent_long_Bps * kOverflowAgreement >= r.transfer.sent_Bps &&
                      *r.sent_long_Bps * kept_share <= kOverflowAgreement * r.transfer.sent_Bps;
  // The queue held the sender and its losses do not undo that.
  const bool losses_held = in.resent_share <= kMaxResentShare || r.overflow_steady;
  r.drain_read =
      r.queue_stood && !r.overflowed && in.queue_drain_Bps > 0 && in.queue_drain_span_ms >= kMinDrainSpanMs;
  r.drain_Bps = r.drain_read ? std::max(0.0, in.queue_drain_Bps - non_data_send_rate(tx)) : 0.0;
  const auto held_sent_rate = [&]() -> std::optional<double> {
    if (r.drain_read) return r.drain_Bps;
    return r.sent_long_Bps;
  };
  // What a held sender's rate delivered. The mode of its long windows is the
  // rate the line clocked it at between its losses (a queue drops in bursts:
  // at the first overflow and at each window peak), so it is what the line
  // delivered, no more than what it sent while sending less all it resent (the
  // lab's 500 Mbit/s uplink: windows at 500 while 1.4-3.2 % was resent; taking
  // the share off them again read 484-492). The queue's drain counts what the
  // queue dropped with what it carried: less what the upload resent.
  const auto delivered_of = [&](double sent_Bps) {
    if (r.drain_read) return sent_Bps * (1.0 - std::max(0.0, in.resent_share));
    return r.transfer.sent_Bps > 0 ? std::min(sent_Bps, r.transfer.sent_Bps) : sent_Bps;
  };
  const char* const sent_words =
      r.drain_read ? "sent while the uplink queue stood, less its growth" : "sent over long windows";
  r.segments_per_ack = (pick.ok && hooks.ack_segments) ? hooks.ack_segments(rx, tx) : 0.0;
  r.unclocked = r.segments_per_ack >= kStretchAckSegments;
  char buf[kStretchTextBytes];
  if (r.unclocked) {
    const std::optional<double> sent = held_sent_rate();
    if (!sent) {
      r.unread = "no sustained send rate";
    } else if (r.queue_stood && !in.foreign_traffic && losses_held) {
      const double delivered = delivered_of(*sent);
      if (r.overflow_steady)
        std::snprintf(buf, sizeof buf,
                      "tx pick %.2f -> %.2f Mbit/s (%s; the uplink queue stood (queue-slope %s) and overflowed, "
                      "%.1f %% resent, while the upload delivered %.2f Mbit/s: the line held the sender; stretch "
                      "ACKs cover %.0f segments each)",
                      pick.rate * 8e-6, delivered * 8e-6, sent_words, in.tx_backlog.c_str(),
                      100.0 * in.resent_share, r.transfer.sent_Bps * 8e-6, r.segments_per_ack);
      else
        std::snprintf(buf, sizeof buf,
                      "tx pick %.2f -> %.2f Mbit/s (%s; the uplink queue stood (queue-slope %s), "
                      "so the line held the sender; stretch ACKs cover %.0f segments each)",
                      pick.rate * 8e-6, delivered * 8e-6, sent_words, in.tx_backlog.c_str(), r.segments_per_ack);
      say(hooks, buf);
      pick.rate = delivered;
      r.sent_read = true;
    } else if (r.queue_stood && in.foreign_traffic && in.resent_segments < kMinResentSegments) {
      std::snprintf(buf, sizeof buf,
                    "sent %s, the uplink queue stood but other devices or LAN flows used the line: the queue "
                    "was not the upload's alone",
                    format_mbit(*sent).c_str());
      r.unread = buf;
    } else if (in.resent_segments < kMinResentSegments) {
      if (in.resent_segments < 0)
        std::snprintf(buf, sizeof buf, "sent %s, resent segments unknown: nothing shows the line held the sender",
                      format_mbit(*sent).c_str());
      else
        std::snprintf(buf, sizeof buf, "sent %s, %.0f segments resent: nothing shows the line held the sender",
                      format_mbit(*sent).c_str(), in.resent_segments);
      r.unread = buf;
    } else if (r.overflowed && !in.foreign_traffic) {
      std::snprintf(buf, sizeof buf,
                    "sent %s, %.1f %% resent while the uplink queue stood, but it delivered %s while sending: "
                    "not steadily at the rate it sent",
                    format_mbit(*sent).c_str(), 100.0 * in.resent_share, format_mbit(r.transfer.sent_Bps).c_str());
      r.unread = buf;
    } else if (in.resent_share > kMaxResentShare) {
      std::snprintf(buf, sizeof buf, "sent %s, %.1f %% resent: a lossy path, not a line holding the sender",
                    format_mbit(*sent).c_str(), 100.0 * in.resent_share);
      r.unread = buf;
    } else {
      const double delivered = delivered_of(*sent);
      std::snprintf(buf, sizeof buf,
                    "tx pick %.2f -> %.2f Mbit/s (sent over long windows, %.0f segments resent (%.2f %%); stretch "
                    "ACKs cover %.0f segments each)",
                    pick.rate * 8e-6, delivered * 8e-6, in.resent_segments, 100.0 * in.resent_share,
                    r.segments_per_ack);
      say(hooks, buf);
      pick.rate = delivered;
      r.sent_read = true;
    }
  }
  r.stretched = r.unclocked && !r.sent_read;
  // The pick names the line's ACK-clock mode; its rate is read again over long
  // windows, which carry no poll lattice.
  if (pick.ok && !r.unclocked && hooks.sustained_rate) {
    if (const auto sustained = hooks.sustained_rate(rx, tx, pick.rate)) {
      char text[kSustainedTextBytes];
      std::snprintf(text, sizeof text, "tx pick %.2f -> %.2f Mbit/s (sustained ACK clock)", pick.rate * 8e-6,
                    *sustained * 8e-6);
      say(hooks, text);
      pick.rate = *sustained;
    }
  }
  r.ack_rate_Bps = pick.rate;
  // When the uplink queue stood the sender sent what the line delivered, and
  // its own bytes over long windows read that rate in wire bytes; the ACK
  // count also carries other small packets (the RTT sampler's among them) and
  // drifts in what each ACK covers, so it only has to agree. Then an ACK clock
  // below the ranker's confidence reads the line too.
  if (pick.ok && !r.unclocked && r.queue_stood && !in.foreign_traffic && losses_held) {
    const std::optional<double> sent = held_sent_rate();
    if (sent && at_most_times(std::max(*sent, pick.rate), std::min(*sent, pick.rate), kSentAckAgreement)) {
      const double delivered = delivered_of(*sent);
      std::snprintf(buf, sizeof buf,
                    "tx pick %.2f -> %.2f Mbit/s (p=%.2f; %s: the uplink queue stood "
                    "(queue-slope %s), so the line held the sender; %s)",
                    pick.rate * 8e-6, delivered * 8e-6, pick.probability, sent_words, in.tx_backlog.c_str(),
                    resent_text(in.resent_share).c_str());
      say(hooks, buf);
      pick.rate = delivered;
      r.sent_read = true;
    }
  }
  // A line-held sender sends what the ACKs return: over long windows its own
  // bytes, less what it resent, and the ACK clock read one rate. When they part
  // by more than a tenth the ACK count is no clock (on a slow uplink the
  // program's own small packets among the ACKs read the line a quarter low, and
  // a deep queue still filling pads the sent side): neither is the line.
  if (pick.ok && !r.unclocked && !r.sent_read) {
    if (const std::optional<double> sent = held_sent_rate(); sent && *sent > 0 && pick.rate > 0) {
      const double delivered = delivered_of(*sent);
      if (!at_most_times(std::max(delivered, pick.rate), std::min(delivered, pick.rate), kSentAckAgreement)) {
        r.disputed_sent_Bps = delivered;
        std::snprintf(buf, sizeof buf,
                      "LOWER BOUND (the ACK clock reads %.2f Mbit/s, the upload %s %.2f Mbit/s %s: they part "
                      "by more than 10 %%, so the ACK count is no clock here)",
                      pick.rate * 8e-6, r.drain_read ? "carried" : "sent", delivered * 8e-6,
                      r.drain_read ? "while its queue stood" : "over long windows");
        r.disputed = buf;
        r.stretched = true;
      }
    }
  }

  // The queue's slowest stretch while it stood, without the program's own
  // exchanges, and whether the upload ran the way a boost bucket running dry
  // makes it run.
  r.slowest_Bps = std::max(0.0, in.queue_drain_slowest_Bps - non_data_send_rate(tx));
  r.bucket_shape = r.queue_stood && !in.foreign_traffic && upload_shows_bucket(tx, r.slowest_Bps, in.trigger_Bps);
  // A sender the line held to well under the pick for the rest of an upload
  // that ran fast first met a boost bucket that ran dry under it (the capture
  // may end before the line's own rate shows for long): the line's rate is no
  // more than that stretch, and the pick is no reading of it.
  if (r.disputed.empty() && pick.ok && r.bucket_shape && losses_held &&
      pick.rate > kBucketPickExcess * r.slowest_Bps) {
    r.disputed_sent_Bps = pick.rate;
    r.bucket_dispute = true;
    std::snprintf(buf, sizeof buf,
                  "LOWER BOUND (the upload ran at %.2f Mbit/s, then the line held it to %.2f Mbit/s to its end "
                  "while its queue stood: a boost bucket ran dry, the pick is no reading of the line)",
                  pick.rate * 8e-6, r.slowest_Bps * 8e-6);
    r.disputed = buf;
  }

  // What the upload sent while it was sending (its busy bins, without the
  // program's own exchanges: a capture's idle tail is no part of it; a mode of
  // its windows may sit above that), and what of that it did not resend: no
  // reading of it is above that. Where the line held it, what it carried while
  // the queue stood (the queue's drain over a second or more, else its bytes
  // over long windows) is what the line carried at least.
  r.line_held = r.queue_stood && !in.foreign_traffic && losses_held;
  // (Beside others the line held our sender too, if not to the line's rate:
  // what it carried is our share, and no reading of it is below that either.)
  const bool held_beside_others = r.queue_stood && in.foreign_traffic && losses_held;
  if ((r.line_held || held_beside_others) && !r.bucket_dispute) {
    if (const std::optional<double> sent = held_sent_rate(); sent && *sent > 0)
      r.transfer.carried_Bps = std::min(delivered_of(*sent), r.transfer.sent_Bps);
  }
  // The upload's slowest stretch while the queue stood: where the upload ran
  // fast first and slower to its end, a boost bucket ran dry under it and the
  // stretch is all the line carries; elsewhere, with next to nothing resent,
  // what the line carried at least (a mean over the capture counts the
  // upload's pauses: a short upload's idle tail).
  if (r.slowest_Bps > 0 && r.bucket_shape) {
    if (r.transfer.sent_Bps > r.slowest_Bps) {
      std::snprintf(buf, sizeof buf,
                    "tx bound %.2f -> %.2f Mbit/s (the upload's slowest stretch while the uplink queue stood: it "
                    "ran fast first and slower to its end, a boost bucket ran dry under it)",
                    r.transfer.sent_Bps * 8e-6, r.slowest_Bps * 8e-6);
      say(hooks, buf);
      r.transfer.sent_Bps = r.slowest_Bps;
    }
    r.transfer.carried_Bps = std::min(r.transfer.carried_Bps, r.slowest_Bps);
  } else if (r.slowest_Bps > 0 && r.line_held && in.resent_share <= kRaiseResentShare) {
    r.transfer.carried_Bps = std::max(r.transfer.carried_Bps, std::min(r.slowest_Bps, r.transfer.sent_Bps));
  }
  if (r.line_held && !r.disputed.empty()) {
    r.held_bound_Bps = std::min(r.disputed_sent_Bps, r.upload_Bps);
  } else if (r.line_held && !pick.ok && r.drain_read && in.resent_share >= 0 && !in.own_flood && !r.basis_flagged) {
    r.held_bound_Bps = std::min(r.drain_Bps * (1.0 - std::max(0.0, in.resent_share)), r.upload_Bps);
  }
  return r;
}

}  // namespace lineest

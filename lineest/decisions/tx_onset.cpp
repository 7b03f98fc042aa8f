/*
 * Turns the ACKs seen on the rx side into an estimate of upload bytes per poll, reads a burst rate
 * from those shares, and decides how far that rate may be used. The shares go unrounded to the
 * onset reading and rounded to the from-idle windows, which test it against the uplink bucket. A
 * reading that passes the floor and the bucket lands in exactly one of the caller's two histories.
 * The funnel is filled along the way, so it tells where a reading stopped even when nothing was
 * filed.
 */
#include "lineest/decisions/tx_onset.h"

#include <cmath>
#include <cstdio>

#include "lineest/analysis/ack_frames.h"
#include "lineest/analysis/rate_compare.h"
#include "lineest/decisions/bucket_verdicts.h"
#include "lineest/decisions/sent_bound.h"

namespace lineest {
namespace {

// Ten ACKs or fewer cannot clock a 4-and-8-sample onset read.
constexpr double kAckStarvedMax = 10.0;
// An idle gap must cover this many batch periods for the onset to be gated.
constexpr double kIdleGatePeriods = 3.0;
// snprintf cuts the text at these sizes, so a longer wording needs a larger buffer.
constexpr std::size_t kPeakClassTextBytes = 224;
constexpr std::size_t kInvertedTextBytes = 288;

void say(const TxOnsetHooks& hooks, const std::string& text) {
  if (hooks.note) hooks.note(text);
}

}  // namespace

// The returned ok is also true for a diagnostic reading; only funnel.stage separates gated from
// diagnostic. A reading refused by the floor or the bucket still returns its rate with ok false,
// so test ok before using the rate.
TxOnset tx_onset(const TxOnsetInput& in, OnsetFunnel& funnel, CandidateHistory& gated, CandidateHistory& diag,
                 const TxOnsetHooks& hooks) {
  funnel.has_acks = true;
  funnel.acks_octet = in.stats.byte_path != 0;
  funnel.floor_bps = in.floor_Bps;
  // A null rx reads as an empty series: no ACKs are counted and the stage ends as ACK-starved.
  static const PollSeries kEmpty;
  const PollSeries& rx = in.rx ? *in.rx : kEmpty;
  const std::size_t n = rx.size();
  const double W = static_cast<double>(in.tx_bytes);

  // 1. ACK count and each sample's share of the upload.
  double acks = 0;
  bool enough = false;
  std::vector<double> share;
  if (funnel.acks_octet) {
    // Without a mean ACK size the count stays 0, which also ends as ACK-starved.
    if (in.stats.rx_bytes_per_packet > 0) {
      double S = 0;
      for (std::size_t j = 0; j < n && j < rx.octets.size(); ++j) S += static_cast<double>(rx.octets[j]);
      acks = S / in.stats.rx_bytes_per_packet;
      // With 60 B per ACK, 600 octets make 10 ACKs and are refused; 6000 make 100, and for W =
      // 1,000,000 a poll holding 600 of them gets 100,000 bytes.
      if (acks > kAckStarvedMax && S > 0) {
        enough = true;
        share.resize(n);
        for (std::size_t j = 0; j < n; ++j) share[j] = W * static_cast<double>(rx.octets[j]) / S;
      }
    }
  } else if (rx.pkts.size() == n && rx.octets.size() == n) {
    // Only the frames of the upload's ACK size are its ACKs (when the ACK
    // series learned that size): the program's own small packets are not.
    // The polls around the program's own exchanges (a UPnP answer) count none.
    const UploadAcks upload = upload_acks(rx, static_cast<std::int64_t>(in.stats.ack_frame_bytes));
    std::vector<double> per_poll(n);
    for (std::size_t j = 0; j < n; ++j) {
      per_poll[j] = static_cast<double>(upload.acks[j]);
      acks += per_poll[j];
    }
    if (acks > kAckStarvedMax) {
      enough = true;
      share.resize(n);
      // The bytes an ACK covers away from the exchanges (the ACK series'),
      // else the epoch's upload bytes shared out over its ACKs.
      const double per_ack = in.stats.tx_bytes_per_ack > 0 ? in.stats.tx_bytes_per_ack : W / acks;
      // With the fallback the shares add up to W: 300,000 bytes over 100 ACKs give 3000 each, so a
      // poll with 4 ACKs stands for 12,000. With the learned size they need not.
      for (std::size_t j = 0; j < n; ++j) share[j] = per_ack * per_poll[j];
    }
  }
  funnel.acks = acks;

  // 2-3. The reading.
  TxOnset onset;
  std::vector<std::int64_t> rounded;
  if (enough) {
    if (const auto r = onset_rate(rx, share, kOnsetGapUs, kOnsetSpanUs, in.mask)) onset = {*r, true};
    rounded.reserve(n);
    for (const double v : share) rounded.push_back(static_cast<std::int64_t>(std::llround(v)));
  }
  // Provisional: it stands only if no reading came out.
  int stage = enough ? kOnsetNoReading : kOnsetAckStarved;

  // 4. A reading: the floor, the bucket, the idle gate.
  if (onset.ok) {
    funnel.read_bps = onset.rate;
    // A reading equal to the floor passes.
    if (in.floor_Bps > onset.rate) {
      stage = kOnsetBelowFloor;
      onset.ok = false;
    } else {
      if (!rounded.empty()) {
        const BucketBracket bracket = tx_cbs_bracket(in.cbs);
        const std::vector<IdleWindow> windows =
            from_idle_windows(rx.t_us, rounded, kIdleGapUs, kIdleWindowUs, kIdleWindowMinSamples, in.mask);
        std::vector<double> bytes;
        bytes.reserve(windows.size());
        for (const auto& w : windows) bytes.push_back(w.bytes);
        const BucketBracketVerdict v = bucket_bracket_verdict(bytes, bracket);
        if (v.klass == BucketClass::all_sub) {
          char buf[kPeakClassTextBytes];
          std::snprintf(buf, sizeof buf,
                        "tx onset %s is PEAK-CLASS (from-idle upload %.0f B < uplink bucket %.0f B) - measures the "
                        "bucket peak, not the line: no line candidate",
                        format_mbit(onset.rate).c_str(), v.value, bracket.lo);
          // This return files the reading in neither history and does not reach fill_context.
          say(hooks, buf);
          // The funnel still tells where the reading stopped.
          funnel.stage = kOnsetPeakClass;
          return {onset.rate, false};
        }
        if (v.klass == BucketClass::indeterminate) {
          const double b = tx_cbs_point(in.cbs);
          const double P = in.link_tx_Bps;
          double V = 0;
          int positive = 0;
          for (const auto& w : windows) {
            // A window without duration has no mean rate and would divide by zero below.
            if (w.duration_us <= 0) continue;
            const double inv =
                tail_rate_after_head(w.bytes, w.bytes / (static_cast<double>(w.duration_us) * 1e-6), b, P);
            if (inv > 0) {
              ++positive;
              // V keeps the lowest positive window rate; 0 means none found yet.
              if (V <= 0 || inv < V) V = inv;
            }
          }
          if (positive > 0) {
            // The inversion can only lower the reading: an onset of 3.0 MB/s with windows at 2.5
            // and 2.8 becomes 2.5, while a lowest window of 3.4 leaves it at 3.0.
            const double read = std::min(onset.rate, V);
            char buf[kInvertedTextBytes];
            std::snprintf(buf, sizeof buf,
                          "tx onset %s -> %s (bucket-inverted over %d window(s): the burst crossed part of itself at "
                          "the uplink bucket peak; B <= %.0f B, P <= %s)",
                          format_mbit(onset.rate).c_str(), format_mbit(read).c_str(), positive, b,
                          format_mbit(P).c_str());
            say(hooks, buf);
            onset.rate = read;
          } else if (b <= 0 && bracket.lo > 0 && bracket.lo <= bracket.hi) {
            // Only the note is given here; the reading goes on to the idle gate unchanged.
            say(hooks,
                "tx onset: bucket inversion REFUSED - the measured CBS is a LOWER bound, and an under-stated bucket "
                "would make the inversion OVER-read");
          }
        }
      }
      const double period = hooks.idle_gate_period_us ? hooks.idle_gate_period_us() : 0.0;
      // A batch period of 20 ms asks for about 60 ms of idle before the burst.
      const bool is_gated =
          !in.lan_contaminated && !in.shared && ratio_at_least(in.pre_idle_us, period, kIdleGatePeriods);
      (is_gated ? gated : diag).emplace_back(in.now_s, onset.rate);
      std::string text = funnel.acks_octet ? "tx onset (ACK, octet): " : "tx onset (ACK): ";
      text += format_mbit(onset.rate);
      if (!is_gated) {
        // When several reasons apply, only the first in this order is named.
        text += in.lan_contaminated ? " (lan-contaminated ACK clock -> diagnostic)"
                : in.shared         ? " (others on the line: our share -> diagnostic)"
                                    : " (not idle-gated -> diagnostic)";
      }
      say(hooks, text);
      // Set again because the inversion may have lowered the rate since the first write.
      funnel.read_bps = onset.rate;
      stage = is_gated ? kOnsetGated : kOnsetDiag;
    }
  }
  // 6.
  funnel.stage = stage;
  // Runs after the stage and rate are final, so the hook sees both.
  if (hooks.fill_context) hooks.fill_context(funnel);
  return onset;
}

}  // namespace lineest

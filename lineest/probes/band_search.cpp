#include "lineest/probes/band_search.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "lineest/analysis/stats.h"

namespace lineest {
namespace {

constexpr int kFrameCap = 1200;            // 1200 x 1472 B: about 1.8 MB per burst
constexpr double kQueueShare = 0.75;       // fill at most three quarters of a known queue
constexpr double kFrameBytes = 1500.0;
constexpr int kPastBandAtSmallestEnough = 2;  // the same smallest burst drained past the band: no size is left
constexpr int kMinFrames = 40;
// The floor of a burst aimed at 16 ms when the caller corrects for the bucket:
// 8 full frames (12 kB, more than a few packets) drain in 26 ms at 3.7 Mbit/s,
// so any uplink from there up can land in the band. 40 frames drain in 48 ms at
// 10 Mbit/s and keep a slower uplink above the band on every probe.
constexpr int kMinAimedFramesCorrected = 8;
constexpr int kDefaultFrames = 80;
constexpr double kStartQueueS = 0.016;     // the first burst: 16 ms of the line
constexpr int kMaxProbes = 16;
constexpr int kBaseTrains = 5;
constexpr double kBaseTimeoutS = 1.0;
constexpr double kBaseSpacingS = 0.05;
constexpr double kControlTimeoutS = 0.4;
constexpr double kMissPauseS = 0.2;
constexpr double kLostPauseS = 0.2;
constexpr double kProbePauseS = 0.08;
constexpr double kLostShrink = 0.55;
constexpr double kMinDrainMs = 0.3;
constexpr double kBandLowMs = 11.0;
constexpr double kBandHighMs = 26.0;
constexpr double kShortMs = 4.0;
constexpr double kBucketMs = 4.0;          // a shaper's usual bucket, in time of the line
constexpr double kAimMs = 16.0;            // an off-band burst is rescaled to land here
constexpr double kFastAimMs = 12.0;        // or here, where it read a fast line (see below)
constexpr int kBandSamplesEnough = 5;
constexpr int kCapHitsEnough = 2;
constexpr int kPacedAtCapEnough = 2;  // bursts at the cap that built no queue: the host is no faster than the line
// Bursts the host sent late, with no reading yet: a host this busy will not
// time the next ones either, and each may be the cap (1.8 MB).
constexpr int kLateEnough = 4;
// A fast line's first reading must grow with the burst: a burst twice the
// size drains at least this share of twice as long (a queue's drain grows by
// more than the bytes added, the bucket passing the same share of each; a
// drain that is the hop's or the host's hold-up alone does not grow: on a busy
// lab machine 48 frames, well within a 500 Mbit/s line's bucket, read 68 Mbit/s
// over an 8.5 ms hold-up).
constexpr double kFastGrowthShare = 0.75;
// A burst this much larger than the first reading's confirms it. At the cap,
// where no larger fits, a burst half the size checks it, and the slower of
// the two readings stands: a burst at the cap may overrun a router queue of
// unknown size, and its octets then count the frames the queue dropped (a
// 300/100 lab line's 1136-frame bursts read 581 Mbit/s twice, and the press
// spent a 53rd of an upload test at that rate); a half-size burst the queue
// holds reads the line, one it held up reads slow.
constexpr double kFastConfirmSize = 1.5;
// The half-size check confirms where it drained under this share of the
// burst at the cap's drain.
constexpr double kHalfDrainShare = 0.9;
constexpr int kFastGrowth = 4;
// A larger burst that drained well past the first reading's drain and past the
// band, though short of the growth above: the router's queue ended on the way
// (a 300/100 lab line's 240 frames drained 26 ms, 480 frames 34.8 ms, four
// times over: its queue holds about 35 ms). Its octets count the frames the
// queue dropped and read high; a hold-up's drain does not grow at all. The
// first reading stands.
constexpr double kOverrunGrowth = 1.25;
// Fast first readings whose larger burst neither grew nor overran the queue:
// this many show the host or the hop holding the markers up, and the search ends.
constexpr int kUnconfirmedEnough = 2;
// A burst at least kOverflowSize times the size of one timed before it drains
// at least that many times as long where the queue holds both (a shaper's
// bucket passes the same bytes of each, so the larger drains longer still).
// One that drained less than kFastGrowthShare of that overflowed the router's
// queue: its drain stopped where the queue was full, and its octets count the
// frames the queue dropped (a 20 Mbit/s uplink with 5 ms of queue drained 16,
// 43, 120, 240 and 335 frames in 4.4, 4.3, 8.5, 8.6 and 8.8 ms and read 44 to
// 462 Mbit/s). Where that drain is short of the band, no burst can be timed in
// it: the burst gives no reading and does not widen the give-up, the smaller
// size goes again (a busy host only adds delay, so its shortest drain is the
// queue's), and a second such burst, against a size timed twice, ends the
// search. (A drain in the band or past it that did not grow is a fast first
// reading's to confirm, or a hold-up's: a 300 Mbit/s uplink's 80 and 160
// frames both drained 10 ms behind held-up markers, and 192 frames then 12 ms.)
constexpr double kOverflowSize = kFastConfirmSize;
constexpr int kOverflowEnough = 2;
constexpr int kMinSamples = 3;
constexpr int kTrimFrom = 4;
constexpr double kMaxInBandSpread = 1.25;
constexpr int kBurstsPerSearch = 16;
constexpr double kHistoryAgeS = 1800.0;
constexpr std::size_t kHistoryMax = 30;
constexpr double kMinUnixTime = 1e9;
constexpr int kMinBallparkSamples = 3;     // more than two k-train samples
constexpr double kCeilingFactor = 1.25;
constexpr double kMbitPerByte = 8e-6;
constexpr double kMsPerS = 1000.0;
constexpr double kFloorAgreeMinMs = 0.25;
constexpr double kFloorAgreeShare = 0.02;

std::string fmt(const char* f, double a) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, a);
  return buf;
}

}  // namespace

BandResult band_search(ActiveProber& prober, const std::string& hop, int ttl, int ifindex,
                       const std::string& flood_target, double queue_bytes, double line_rate_Bps,
                       OverflowEdge* edge, std::string* reason, std::string* trace,
                       std::vector<OverflowReading>* readings, const BandSearchOptions& options) {
  if (ifindex < 0) return {};
  const int min_aimed = options.slope_corrected ? kMinAimedFramesCorrected : kMinFrames;
  double base = band_base_rtt_ms(prober, hop, ttl);
  if (base == 0) {
    if (reason != nullptr) *reason = "no_answers: the hop answered none of the round-trip probes";
    return {};
  }
  if (trace != nullptr) *trace = fmt("base=%.2fms", base);

  const int cap = band_frame_cap(queue_bytes);
  int n = line_rate_Bps > 0
              ? std::min(cap, std::max(min_aimed, static_cast<int>(std::floor(line_rate_Bps * kStartQueueS /
                                                                                   kFrameBytes + 0.5))))
              : std::min(cap, options.blind_frames > 0 ? options.blind_frames : kDefaultFrames);

  std::vector<BandSample> samples;
  int probes = 0, in_band = 0, off_band = 0, too_short = 0, lost = 0, misses = 0, cap_hits = 0, late = 0;
  int past_band_at_smallest = 0;
  int fast_frames = 0;   // a fast line's first reading waiting for its confirmation: its burst
  double fast_ms = 0;    // its drain
  double fast_Bps = 0;   // and its rate
  bool fast_half = false;  // the burst waiting is the cap reading's half-size check
  int unconfirmed = 0;
  // Each burst size timed so far (sent on time, queued, kShortMs or longer):
  // its shortest drain and how many times it was timed; and the bursts that
  // overflowed the queue beyond them.
  struct Floor {
    int frames = 0;
    double ms = 0;
    int timed = 0;
  };
  std::vector<Floor> drain_floor;
  int overflowed = 0;
  // The first burst that looked overflowed, until its smaller size is timed
  // again: its frames, its drain, and that size (0: none waiting).
  int suspect_frames = 0, suspect_below = 0;
  double suspect_ms = 0;
  bool suspected = false;  // one suspect a search; then against sizes timed twice only
  // What each burst that widened the give-up showed the line carried, and its drain.
  std::vector<std::pair<double, double>> carried;
  double overflow_ms = 0;  // the longest drain of a burst that overflowed
  double full_ms = 0;      // and the shortest: the queue may have been full from there
  double known_Bps = std::max(line_rate_Bps, 0.0);  // the fastest the line is known to be (give_up_s)
  bool gave_up = false;
  double unchecked_Bps = 0;  // the first reading whose checking stream did not fit the give-up
  int paced_at_cap = 0;
  double sent_bytes = 0;
  bool budget_stop = false;
  double edge_bytes = 0, edge_delay = 0;
  const auto tag = [&](int frames, double d, double rate, const char* t) {
    if (trace == nullptr) return;
    char buf[96];
    std::snprintf(buf, sizeof buf, " %d/%.1f/%.0f/%s", frames, d, rate * kMbitPerByte, t);
    *trace += buf;
  };

  while (probes < kMaxProbes && !prober.cancelled()) {
    ++probes;
    const TtlTrainResult ctl = prober.send_ttl_train(hop, ttl, 1, 1, kControlTimeoutS, false);
    if (ctl.te_count == 0 || ctl.te_times_ms.empty()) {
      ++misses;
      tag(n, 0, 0, "ctl");
      prober.sleep_s(kMissPauseS);
      continue;
    }
    if (ctl.te_times_ms.front() < base) {
      base = ctl.te_times_ms.front();
      if (trace != nullptr) *trace += fmt(" base<%.2f", base);
    }

    if (options.max_bytes > 0 && sent_bytes + n * kFloodFrameWireBytes > options.max_bytes) {
      budget_stop = true;
      break;
    }
    if (options.give_up_s > 0 && samples.empty() && fast_frames == 0 && sent_bytes > 0 && known_Bps > 0 &&
        sent_bytes + n * kFloodFrameWireBytes > options.give_up_s * known_Bps) {
      gave_up = true;
      break;
    }
    sent_bytes += n * kFloodFrameWireBytes;
    const OverflowProbeResult p = prober.burst_overflow_probe(hop, ttl, ifindex, n, base, flood_target,
                                                              kBandFloodPort);
    if (p.incomplete) {
      ++lost;
      tag(n, 0, 0, "lost");
      if (edge != nullptr && edge_bytes > 0 && n * kFrameBytes >= edge_bytes) {
        *edge = OverflowEdge{edge_bytes, edge_delay, edge_bytes, n * kFrameBytes};
      }
      n = std::max(min_aimed, static_cast<int>(std::floor(n * kLostShrink)));
      prober.sleep_s(kLostPauseS);
      continue;
    }
    // A burst that drained no longer than a smaller one allows overflowed the
    // queue. The burst that is to confirm a fast first reading has its own
    // tests below (a confirming burst that overran the queue leaves the first
    // reading standing).
    const bool timed = p.has_excess && !p.late_send && !p.sender_paced && p.excess_ms >= kShortMs;
    int below = 0;  // the smaller size whose drain it did not outgrow
    if (timed && fast_frames == 0 && p.excess_ms < kBandLowMs) {
      for (const Floor& f : drain_floor) {
        // After the first, only against a size timed twice: a smaller burst
        // held up once stops no search (on a 300 Mbit/s uplink 112 frames
        // drained 5.9 ms behind a held-up marker, and 226 frames 5.4 ms).
        if ((overflowed > 0 || suspected) && f.timed < 2) continue;
        if (n >= kOverflowSize * f.frames && p.excess_ms < kFastGrowthShare * f.ms * n / f.frames) below = f.frames;
      }
    }
    const auto count_overflow = [&](double ms) {
      ++overflowed;
      overflow_ms = std::max(overflow_ms, ms);
      full_ms = full_ms > 0 ? std::min(full_ms, ms) : ms;
      // Bursts that drained as long may have filled the queue too: the
      // give-up's line is what the shorter ones carried (where there are any).
      double held_Bps = std::max(line_rate_Bps, 0.0);
      for (const auto& [rate, drain_ms] : carried) {
        if (drain_ms < full_ms) held_Bps = std::max(held_Bps, rate);
      }
      if (held_Bps > 0) known_Bps = held_Bps;
    };
    if (below > 0 && overflowed == 0 && !suspected) {
      // The first: it counts once the smaller size, timed again, still
      // shows it (a marker held up behind that size's burst made it look so).
      suspected = true;
      suspect_frames = n;
      suspect_below = below;
      suspect_ms = p.excess_ms;
      tag(n, p.excess_ms, p.has_rate ? p.rate_Bps : 0.0, "overflowed?");
      prober.sleep_s(kProbePauseS);
      n = below;
      continue;
    }
    if (below > 0) {
      count_overflow(p.excess_ms);
      tag(n, p.excess_ms, p.has_rate ? p.rate_Bps : 0.0, "overflowed");
      prober.sleep_s(kProbePauseS);
      if (overflowed >= kOverflowEnough) {
        if (reason != nullptr) {
          char buf[240];
          std::snprintf(buf, sizeof buf,
                        "shallow_queue: %d bursts drained no longer than smaller bursts allow, "
                        "at most %.1f ms (the router's queue is shorter than the bursts; %d probes, %d late)",
                        overflowed, overflow_ms, probes, late);
          *reason = buf;
        }
        break;
      }
      n = below;
      continue;
    }
    const auto floor_of = [&drain_floor](int frames) {
      return std::find_if(drain_floor.begin(), drain_floor.end(), [frames](const Floor& e) { return e.frames == frames; });
    };
    if (timed) {
      const auto f = floor_of(n);
      if (f == drain_floor.end()) {
        drain_floor.push_back({n, p.excess_ms, 1});
      } else {
        f->ms = std::min(f->ms, p.excess_ms);
        ++f->timed;
      }
    }
    if (suspect_frames > 0 && n == suspect_below) {
      // The smaller size again: the first overflow counts where its drain
      // still lies under what this size's shortest drain allows; a burst of
      // it that gave no drain confirms nothing.
      const auto f = floor_of(n);
      if (timed && f != drain_floor.end() &&
          suspect_ms < kFastGrowthShare * f->ms * suspect_frames / suspect_below) {
        count_overflow(suspect_ms);
      }
      suspect_frames = 0;
    }
    // The line carried the burst before the marker behind it was answered,
    // whatever held the marker up, less what a shaper's usual bucket (4 ms of
    // the line) let pass unqueued: it is at least that fast, the give-up's
    // line. A drain's own reading counts the bucket as line, and a burst that
    // built no queue may have passed in it whole: on a 300 Mbit/s uplink 178
    // frames drained 3.9 ms and read 549 Mbit/s, and 112 frames the host sent
    // unqueued at 1233 Mbit/s, which let presses that could not read spend a
    // 50th and a 66th of an upload test. A late burst counts from kShortMs.
    // The burst that was to confirm a fast first reading counts only once it
    // did (below): one that drained no longer overran the queue, whose octets
    // then count the frames it dropped.
    double shown_Bps = 0;
    if (p.has_excess && p.excess_ms > kMinDrainMs && (!p.late_send || p.excess_ms >= kShortMs)) {
      shown_Bps = n * kFloodFrameWireBytes / ((p.excess_ms + kBucketMs) / kMsPerS);
    }
    // Once a burst overflowed the queue, one that drained as long may have
    // filled it too, and its frames are not all what the line carried.
    const bool held = full_ms == 0 || (p.has_excess && p.excess_ms < full_ms);
    if ((fast_frames == 0 || p.sender_paced) && held && shown_Bps > 0) {
      known_Bps = std::max(known_Bps, shown_Bps);
      carried.emplace_back(shown_Bps, p.excess_ms);
    }
    prober.sleep_s(kProbePauseS);
    if (p.sender_paced) {
      // No queue built behind the burst: it passed in a shaper's bucket, or the
      // host sent it no faster than the line. A larger burst may queue.
      ++too_short;
      tag(n, p.excess_ms, 0, "paced");
      if (n >= cap && ++paced_at_cap >= kPacedAtCapEnough) {
        if (reason != nullptr) {
          char buf[200];
          std::snprintf(buf, sizeof buf,
                        "sender_paced: %d bursts at the cap of %d frames built no queue (the host sends no faster "
                        "than the line; %d probes)",
                        paced_at_cap, cap, probes);
          *reason = buf;
        }
        break;
      }
      n = std::min(cap, std::max(2 * n, n + kMinFrames));
      continue;
    }
    // A fast line's first reading only paces what follows (paced streams):
    // a burst the host sent late reads the line slow, and counts.
    const bool late_first = p.late_send && options.stop_at_Bps > 0 && p.has_excess &&
                            p.excess_ms >= kFirstReadingMin_ms;
    if (p.late_send && !late_first) {
      // The host held the sender up: the marker's wait is not the queue's
      // drain. The same size is tried again, unless its drain was too short
      // to read on time as well: then a larger one.
      ++late;
      tag(n, p.excess_ms, 0, "late");
      if (samples.empty() && late >= kLateEnough) break;
      if (p.excess_ms < kShortMs) n = std::min(cap, std::max(2 * n, n + kMinFrames));
      continue;
    }
    const double d = p.has_excess ? p.excess_ms : 0.0;
    const double R = p.has_rate ? p.rate_Bps : late_first ? n * kFloodFrameWireBytes / (d / kMsPerS) : 0.0;
    // A burst that drained past the band may have overrun the router's queue: its
    // octets then count frames that were dropped, so it gives no slope point.
    const bool past_band = options.slope_corrected && d > kBandHighMs;
    if (readings != nullptr && p.has_rate && d > kShortMs && !past_band) readings->push_back({n, d, R * d / kMsPerS, base});
    // The burst that was to confirm a fast first reading drained no longer
    // than it should: the pair is no reading of the queue's drain.
    bool no_growth = false;
    if (options.stop_at_Bps > 0 && fast_frames > 0 && R > 0 && fast_half) {
      // A queue drains half the bytes in about half the time (less with a
      // bucket). A half-size burst that drained about as long as the one at
      // the cap, or longer, shows a hold-up in one of them or a queue both
      // overran (a 1000 Mbit/s uplink's 901 frames drained 11.4 ms, its 450
      // frames 12.3 ms and read 443 Mbit/s: the streams paced from it never
      // outran the line).
      if (d < kHalfDrainShare * fast_ms) {
        fast_frames = 0;
        tag(n, d, R, "fast/2");
        return {std::min(R, fast_Bps), true, fast_Bps};
      }
      no_growth = true;
    }
    if (options.stop_at_Bps > 0 && fast_frames > 0 && R > 0 && !no_growth) {
      // The burst after a fast line's first reading, larger: its drain grew
      // with it (a queue), or the first was a hold-up's and the search goes on.
      const bool grew = d >= kFastGrowthShare * fast_ms * n / fast_frames;
      const bool overran = !grew && d >= kOverrunGrowth * fast_ms && d > kBandHighMs;
      if (grew) {
        fast_frames = 0;
        tag(n, d, R, "fast");
        if (readings != nullptr && (past_band || d <= kShortMs || !p.has_rate)) readings->push_back({n, d, R * d / kMsPerS, base});
        return {R, true, fast_Bps};
      }
      if (overran) {
        fast_frames = 0;
        tag(n, d, R, "overran");
        return {fast_Bps, true, fast_Bps};
      }
      no_growth = true;
    }
    if (no_growth) {
      // A confirming burst twice the first reading's that drained no longer
      // at all, both short of the band, overflowed the queue (a 20 Mbit/s
      // uplink with 5 ms of queue: 40 frames drained 9.4 ms and read 52
      // Mbit/s, 80 frames 8.5 ms). One that drained somewhat longer may be the
      // queue's own drain behind a held-up first reading (on 500/500, 302
      // frames drained 9.2 ms behind a held-up marker, 604 frames 10.8 ms).
      if (!fast_half && d < kBandLowMs && d <= fast_ms) count_overflow(d);
      fast_frames = 0;
      fast_half = false;
      if (++unconfirmed >= kUnconfirmedEnough) {
        tag(n, d, R, "unconfirmed");
        if (reason != nullptr) {
          char buf[200];
          std::snprintf(buf, sizeof buf,
                        "no_growth: %d fast first readings whose confirming burst drained no longer than it should (a "
                        "router queue shorter than the bursts, or the host or the hop held the markers up; %d probes, "
                        "%d late)",
                        unconfirmed, probes, late);
          *reason = buf;
        }
        break;
      }
    } else if (options.stop_at_Bps > 0 && R > 0 && d >= kFirstReadingMin_ms && R >= options.stop_at_Bps) {
      const int larger = std::min(cap, 2 * n);
      const int check = larger >= kFastConfirmSize * n ? larger : std::max(min_aimed, n / 2);
      // After a burst overflowed the queue, a drain this long may be the
      // queue full again behind a held-up smaller burst's floor: the reading
      // goes unchecked only where the stream that checks it fits the give-up
      // (on a 20 Mbit/s uplink with 5 ms of queue, 31 frames drained 9.3 ms and
      // read 41 Mbit/s after 46 frames overflowed at 5.9 ms; its stream
      // scattered and the press spent a 74th of an upload test).
      if (options.give_up_s > 0 && overflowed > 0 &&
          sent_bytes + options.reserve_s * R > options.give_up_s * known_Bps) {
        tag(n, d, R, "fast, no room");
        gave_up = true;
        unchecked_Bps = R;
        ++probes;  // this burst was sent
        break;
      }
      // The check and what the caller sends next would take a press that
      // cannot read past its share: the caller's next step checks the reading
      // instead (a 100 Mbit/s uplink's confirming burst of 412 frames and the
      // stream after it that did not read spent a 77th of an upload test).
      if (options.give_up_s > 0 && options.reserve_s > 0 &&
          sent_bytes + check * kFloodFrameWireBytes + options.reserve_s * R > options.give_up_s * known_Bps) {
        tag(n, d, R, "fast, unchecked");
        if (readings != nullptr && (past_band || !p.has_rate)) readings->push_back({n, d, R * d / kMsPerS, base});
        return {R, true, R};
      }
      if (larger >= kFastConfirmSize * n) {
        tag(n, d, R, "fast?");
        fast_frames = n;
        fast_ms = d;
        fast_Bps = R;
        n = larger;
        continue;
      }
      tag(n, d, R, "fast@cap?");
      fast_frames = n;
      fast_ms = d;
      fast_Bps = R;
      fast_half = true;
      n = std::max(min_aimed, n / 2);
      continue;
    }
    if (late_first) {
      // Late and no first reading: tried again as any late burst is.
      ++late;
      tag(n, d, 0, "late");
      if (samples.empty() && late >= kLateEnough) break;
      continue;
    }
    const bool at_cap = n >= cap;
    if (p.has_rate && d > kMinDrainMs && d / kMsPerS * R > edge_bytes) {
      edge_bytes = d / kMsPerS * R;  // the queue the marker waited behind
      edge_delay = d;
    }
    if (at_cap && d > kMinDrainMs && d < kBandLowMs) {
      ++cap_hits;
      tag(n, d, R, "cap<");
      if (cap_hits >= kCapHitsEnough) {
        if (reason != nullptr) *reason = "band_unreachable";
        break;
      }
      continue;
    }
    if (!p.has_rate || d < kShortMs) {
      ++too_short;
      tag(n, d, R, "short");
      // A short drain that already reads a fast line: the burst passed mostly
      // in a shaper's bucket; doubling would take three or four more bursts
      // to outgrow it.
      const bool fast = options.stop_at_Bps > 0 && p.has_rate && R >= options.stop_at_Bps;
      n = std::min(cap, std::max((fast ? kFastGrowth : 2) * n, n + kMinFrames));
    } else if (no_growth && d >= kBandLowMs) {
      // In the band or past it, but no reading: the pair showed the drains
      // are not the queue's alone. The next burst is aimed as an off-band one.
      ++off_band;
      tag(n, d, R, "no growth");
      n = std::min(cap, std::max(min_aimed, static_cast<int>(std::floor(n * kAimMs / d))));
    } else if (d >= kBandLowMs && d <= kBandHighMs) {
      ++in_band;
      tag(n, d, R, at_cap ? "in@cap" : "in");
      samples.push_back({R, at_cap});
      if (static_cast<int>(samples.size()) >= kBandSamplesEnough) break;
    } else {
      ++off_band;
      tag(n, d, R, "off");
      // The smallest burst drained past the band: the next is the same size,
      // and it drains past again. Twice in a row ends the search.
      past_band_at_smallest = n <= min_aimed && d > kBandHighMs ? past_band_at_smallest + 1 : 0;
      if (past_band_at_smallest >= kPastBandAtSmallestEnough) {
        if (reason != nullptr) {
          char buf[160];
          std::snprintf(buf, sizeof buf,
                        "band_unreachable: the smallest burst (%d frames) drains past the band, %.1f ms (%d probes)",
                        n, d, probes);
          *reason = buf;
        }
        break;
      }
      // A fast line's off-band burst needs only a first reading's drain
      // (kFirstReadingMin_ms) next: aimed at kFastAimMs, its larger burst
      // lands in the band (a 100 Mbit/s uplink's 80 frames drained 6.2 ms,
      // the 206 aimed at 16 ms drained 22.1 and their larger burst 36.9 ms:
      // a 77th of an upload test spent before the streams).
      const double aim = options.stop_at_Bps > 0 && R >= options.stop_at_Bps ? kFastAimMs : kAimMs;
      n = std::min(cap, std::max(min_aimed, static_cast<int>(std::floor(n * aim / d))));
    }
  }
  if (prober.cancelled()) return {};
  if (static_cast<int>(samples.size()) >= kMinSamples) return band_median(samples, cap_hits, reason);
  if (reason != nullptr && reason->empty()) {
    char buf[512];
    if (gave_up) {
      // Say what kept the bursts from reading: held-up markers, lost ones, or
      // neither (bursts still on their way to the band).
      char what[200];
      std::snprintf(what, sizeof what,
                    "%d probes: %d late, %d unconfirmed fast, %d overflowed, %d in band, %d off band, %d too short, %d "
                    "lost, %d control misses",
                    probes - 1, late, unconfirmed, overflowed, in_band, off_band, too_short, lost, misses);
      // A burst that overflowed the queue (a first reading's confirming burst
      // that did, too) is what it showed, unless late bursts outnumber it.
      const char* head = overflowed > 0 && overflowed > late && overflowed >= lost + misses
                             ? "shallow_queue: "
                         : late + unconfirmed > 0 && late + unconfirmed >= lost + misses
                             ? (unconfirmed > 0 && unconfirmed >= late ? "no_growth: " : "timing untrusted: ")
                         : 2 * (lost + misses) >= probes - 1 ? "no_answers: "
                                                             : "";
      char next[96];
      if (unchecked_Bps > 0) {
        std::snprintf(next, sizeof next, "the stream to check a first reading of %.0f Mbit/s",
                      unchecked_Bps * kMbitPerByte);
      } else {
        std::snprintf(next, sizeof next, "the next burst of %d frames", n);
      }
      std::snprintf(buf, sizeof buf,
                    "%sended within its byte budget after %.0f KB with no reading: %s would pass the %.2f s of the "
                    "line at %.0f Mbit/s a press that cannot read may spend (%s)",
                    head, sent_bytes / 1024, next, options.give_up_s, known_Bps * kMbitPerByte, what);
    } else if (budget_stop) {
      std::snprintf(buf, sizeof buf,
                    "ended within its byte budget after %.0f KB (%d probes: %d in band, %d off band, %d too short, %d "
                    "lost, %d late; the next burst of %d frames would pass the %.0f KB allowed)",
                    sent_bytes / 1024, probes - 1, in_band, off_band, too_short, lost, late, n,
                    options.max_bytes / 1024);
    } else if (late > 0 && (in_band + late >= kMinSamples || late >= kLateEnough)) {
      // Read on time, the late bursts might have given the samples: say so.
      std::snprintf(buf, sizeof buf,
                    "timing untrusted: %d of %d bursts left the host late (a busy machine held the sender up; %d in "
                    "band, %d off band, %d too short, %d lost, %d control misses; cap %d frames)",
                    late, probes, in_band, off_band, too_short, lost, misses, cap);
    } else {
      std::snprintf(buf, sizeof buf,
                    "exhausted (%d probes: %d in band, %d off band, %d too short, %d lost, %d control misses; cap %d "
                    "frames)",
                    probes, in_band, off_band, too_short, lost, misses, cap);
    }
    *reason = buf;
  }
  return {};
}

BandResult band_median(const std::vector<BandSample>& samples, int cap_hits, std::string* reason) {
  std::vector<double> rates;
  int capped = 0;
  for (const BandSample& s : samples) {
    if (s.at_cap) ++capped;
    if (!s.at_cap || cap_hits == 0) rates.push_back(s.rate_Bps);
  }
  if (static_cast<int>(rates.size()) < kMinSamples) {
    if (capped > 0 && cap_hits > 0 && static_cast<int>(samples.size()) >= kMinSamples && reason != nullptr) {
      char buf[160];
      std::snprintf(buf, sizeof buf, "censored at the cap (%d capped samples dropped, %d capped bursts under the band)",
                    capped, cap_hits);
      *reason = buf;
    }
    return {};
  }
  std::sort(rates.begin(), rates.end());
  if (static_cast<int>(rates.size()) >= kTrimFrom) rates = std::vector<double>(rates.begin() + 1, rates.end() - 1);
  // On a quiet host the bursts that drained into the band read one rate within
  // a few per cent (up to 11 % apart where the bucket counts in small bursts);
  // a busy host that held the sender or the markers up spreads them by a
  // quarter or more, and their median then lay anywhere from -63 % to +27 %.
  if (rates.back() > kMaxInBandSpread * rates.front()) {
    if (reason != nullptr) {
      char buf[200];
      std::snprintf(buf, sizeof buf,
                    "timing untrusted: the bursts in the band read %.0f to %.0f Mbit/s (more than %.0f %% apart: a "
                    "busy host's timing)",
                    rates.front() * 8e-6, rates.back() * 8e-6, (kMaxInBandSpread - 1) * 100);
      *reason = buf;
    }
    return {};
  }
  return {median(rates), true};
}

double tx_ball_burst_bytes(double queue_bytes) {
  if (!(queue_bytes > 0)) return 0;
  const double frames = std::min(std::floor(queue_bytes * kQueueShare / kFrameBytes), static_cast<double>(kFrameCap));
  return frames * kBurstsPerSearch * kFrameBytes;
}

namespace {

// The excess of every reading over one base RTT, the lowest any of them was
// taken over: a base read again later (the slope's second size) or lowered along
// the search would otherwise shift one size's drains against the other's, and
// the slope with them.
std::vector<OverflowReading> over_common_base(std::vector<OverflowReading> readings) {
  double lowest = 0;
  for (const OverflowReading& r : readings) {
    if (r.base_ms > 0 && (lowest == 0 || r.base_ms < lowest)) lowest = r.base_ms;
  }
  for (OverflowReading& r : readings) {
    if (r.base_ms > 0) r.excess_ms += r.base_ms - lowest;
  }
  return readings;
}

std::vector<SizeFloor> size_floors(const std::vector<OverflowReading>& given) {
  const std::vector<OverflowReading> readings = over_common_base(given);
  std::vector<SizeFloor> out;
  std::vector<int> sizes;
  for (const OverflowReading& r : readings) {
    if (std::find(sizes.begin(), sizes.end(), r.frames) == sizes.end()) sizes.push_back(r.frames);
  }
  for (const int n : sizes) {
    std::vector<double> e, b;
    for (const OverflowReading& r : readings) {
      if (r.frames != n) continue;
      e.push_back(r.excess_ms);
      b.push_back(r.bytes);
    }
    std::sort(e.begin(), e.end());
    out.push_back({n, static_cast<int>(e.size()), e[0], e.size() > 1 ? e[1] : e[0], median(b)});
  }
  std::sort(out.begin(), out.end(), [](const SizeFloor& x, const SizeFloor& y) { return x.frames < y.frames; });
  return out;
}

bool floor_holds(const SizeFloor& s, double tolerance_ms) {
  return s.count >= 2 && s.second_ms - s.floor_ms <= tolerance_ms;
}

}  // namespace

std::vector<SizeFloor> drain_floors(const std::vector<OverflowReading>& readings) { return size_floors(readings); }

double drain_floor_tolerance_ms(double span_ms, double frame_wire_ms) {
  return std::max({kFloorAgreeMinMs, kFloorAgreeShare * span_ms, frame_wire_ms});
}

bool drain_floor_confirmed(const std::vector<OverflowReading>& readings, int frames) {
  for (const SizeFloor& s : size_floors(readings)) {
    if (s.frames == frames) {
      return floor_holds(s, drain_floor_tolerance_ms(s.floor_ms, s.frames > 0 ? s.floor_ms / s.frames : 0.0));
    }
  }
  return false;
}

std::optional<DrainSlope> drain_slope(const std::vector<OverflowReading>& readings, double min_spread_ms) {
  const std::vector<SizeFloor> all = size_floors(readings);
  std::vector<SizeFloor> repeated;
  for (const SizeFloor& s : all) {
    if (s.count >= 2) repeated.push_back(s);
  }
  const auto slope_over = [min_spread_ms](const std::vector<SizeFloor>& sizes) -> std::optional<DrainSlope> {
    if (sizes.size() < 2) return std::nullopt;
    const SizeFloor& lo = sizes.front();
    const SizeFloor& hi = sizes.back();
    const double span = hi.floor_ms - lo.floor_ms;
    if (span < min_spread_ms || !(hi.bytes > lo.bytes)) return std::nullopt;
    DrainSlope d;
    d.rate_Bps = (hi.bytes - lo.bytes) / (span / kMsPerS);
    d.lo_frames = lo.frames;
    d.hi_frames = hi.frames;
    d.lo_ms = lo.floor_ms;
    d.hi_ms = hi.floor_ms;
    d.lo_next_ms = lo.second_ms;
    d.hi_next_ms = hi.second_ms;
    // One frame's wire time at the rate read: where the shaper's clock stood
    // when a burst came moves its drain by up to that much.
    const double frame_wire_ms = hi.frames > lo.frames ? span / (hi.frames - lo.frames) : 0.0;
    const double tolerance = drain_floor_tolerance_ms(span, frame_wire_ms);
    d.lo_confirmed = floor_holds(lo, tolerance);
    d.hi_confirmed = floor_holds(hi, tolerance);
    d.confirmed = d.lo_confirmed && d.hi_confirmed;
    return d;
  };
  if (auto d = slope_over(repeated)) return d;
  return slope_over(all);
}

int band_frame_cap(double queue_bytes) {
  return queue_bytes > 0 ? std::min(kFrameCap, static_cast<int>(std::floor(queue_bytes * kQueueShare / kFrameBytes)))
                         : kFrameCap;
}

double band_base_rtt_ms(ActiveProber& prober, const std::string& hop, int ttl) {
  double base = 0;
  bool any = false;
  for (int i = 0; i < kBaseTrains; ++i) {
    if (i > 0) prober.sleep_s(kBaseSpacingS);
    const TtlTrainResult r = prober.send_ttl_train(hop, ttl, 1, 1, kBaseTimeoutS, false);
    if (r.te_count > 0 && !r.te_times_ms.empty()) {
      base = any ? std::min(base, r.te_times_ms.front()) : r.te_times_ms.front();
      any = true;
    }
  }
  return any ? base : 0.0;
}

double band_search_worst_case_bytes(double queue_bytes) {
  constexpr double kMarkerWireBytes = 60.0;
  const int cap = band_frame_cap(queue_bytes);
  const double frames = std::max(cap, kMinFrames);
  return kMaxProbes * (frames * kFloodFrameWireBytes + 2 * kMarkerWireBytes) + kBaseTrains * kMarkerWireBytes;
}

void drop_undated_samples(RateHistory& samples) {
  samples.erase(std::remove_if(samples.begin(), samples.end(), [](const auto& s) { return s.second < kMinUnixTime; }),
                samples.end());
}

namespace {

RateHistory fresh_of(const RateHistory& samples, double now_s) {
  RateHistory kept;
  for (const auto& s : samples) {
    if (now_s - s.second <= kHistoryAgeS) kept.push_back(s);
  }
  if (kept.size() > kHistoryMax) kept.erase(kept.begin(), kept.end() - kHistoryMax);
  return kept;
}

double median_value(const RateHistory& samples) {
  std::vector<double> v;
  for (const auto& s : samples) v.push_back(s.first);
  return median(v);
}

}  // namespace

std::optional<double> history_median(RateHistory& samples, double now_s) {
  samples = fresh_of(samples, now_s);
  if (samples.empty()) return std::nullopt;
  return median_value(samples);
}

std::optional<double> ballpark_from_history(RateHistory& line_est, RateHistory& ballpark, double now_s) {
  drop_undated_samples(line_est);
  drop_undated_samples(ballpark);
  if (RateHistory fresh = fresh_of(line_est, now_s); !fresh.empty()) {
    line_est = std::move(fresh);
    return median_value(line_est);
  }
  if (fresh_of(ballpark, now_s).size() >= kMinBallparkSamples) return history_median(ballpark, now_s);
  return std::nullopt;
}

std::optional<StoredBallpark> stored_ballpark(const RateHistory& line_est, const RateHistory& ballpark,
                                              double now_s) {
  RateHistory est = line_est;
  RateHistory k = ballpark;
  StoredBallpark out;
  const auto newest_age = [now_s](const RateHistory& samples) {
    double t = 0;
    for (const auto& s : samples) t = std::max(t, s.second);
    return now_s - t;
  };
  const bool band = !fresh_of(line_est, now_s).empty();
  if (const auto h = ballpark_from_history(est, k, now_s)) {
    // The history trimmed the list it read to its fresh samples.
    const RateHistory& used = band ? est : k;
    out.rate_Bps = *h;
    out.age_s = newest_age(used);
    out.samples = static_cast<int>(used.size());
    return out;
  }
  // One or two k-train readings of the last half hour: what the last start showed.
  RateHistory fresh;
  for (const auto& s : k) {
    const double age = now_s - s.second;
    if (age >= 0 && age <= kHistoryAgeS) fresh.push_back(s);
  }
  if (fresh.empty()) return std::nullopt;
  out.rate_Bps = median_value(fresh);
  out.age_s = newest_age(fresh);
  out.samples = static_cast<int>(fresh.size());
  out.from_readings = true;
  return out;
}

std::optional<double> ballpark_ceiling(RateHistory& line_est, RateHistory& ballpark, double now_s) {
  const auto b = ballpark_from_history(line_est, ballpark, now_s);
  if (!b) return std::nullopt;
  return *b * kCeilingFactor;
}

}  // namespace lineest

#include "lineest/sched/rx_ladder.h"

#include "lineest/probes/nic_fingerprint_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace lineest {
namespace {

constexpr double kTx_Bps = 1e6;   // 8 Mbit/s up
constexpr double kRx_Bps = 5e6;   // 40 Mbit/s down
constexpr double kRtt_us = 30000;
const double kSizes[] = {24000, 32000, 40000, 48000, 64000};

// Three rounds over the echo sizes; first byte and span from the given laws,
// with a few microseconds of jitter so the fits see real spread.
FirstByteLadder ladder(const std::function<double(double)>& first_us, const std::function<double(double)>& span_us,
                       int sizes = 5) {
  FirstByteLadder l;
  l.tx_Bps = kTx_Bps;
  const double jitter[] = {0, 40, -25};
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < sizes; ++i)
      l.rungs.push_back({kSizes[i], first_us(kSizes[i]) + jitter[round], span_us(kSizes[i]) + jitter[round] / 10});
  return l;
}

TEST(RxLadderChoice, WhatEachKindOfLadderGivesTheLine) {
  const auto up = [](double s) { return s / kTx_Bps * 1e6; };
  const auto down = [](double s) { return s / kRx_Bps * 1e6; };
  struct Case {
    const char* what;
    FirstByteLadder in;
    const char* outcome;
    double rate_Bps;  // 0 = none expected
    bool peak;
  };
  const Case cases[] = {
      // A router that reassembles the reply and re-sends it at LAN speed: the
      // first byte carries both directions, the span only the LAN.
      {"reassembler: the crossing is the downlink",
       ladder([&](double s) { return kRtt_us + up(s) + down(s); }, [](double) { return 10.0; }), "", kRx_Bps, false},
      {"honest: the span is the downlink", ladder([&](double s) { return kRtt_us + up(s); }, down), "", kRx_Bps,
       false},
      // Rungs up to 32000 bytes leave a token bucket at 4x the line, the rest at the line.
      {"honest with a span knee: the bucket's peak, no line",
       ladder([&](double s) { return kRtt_us + up(s); },
              [&](double s) { return s <= 32000 ? s / (4 * kRx_Bps) * 1e6 : 1600 + (s - 32000) / kRx_Bps * 1e6; }),
       "knee_peak", 0, true},
      // A bucket holds the first two rungs: the whole ladder's crossing reads
      // 38 % fast and its interval spans a factor of four: no line.
      {"reassembler with a bucket over the small rungs",
       ladder([&](double s) { return kRtt_us + up(s) + down(std::max(0.0, s - 36000)); },
              [](double) { return 10.0; }),
       "no_output", 0, false},
      // Echoes scattered by up to 1.5 ms, as on a busy host: the crossing reads
      // 16 % fast with an interval from 0.4 to 2 times the line: no line.
      {"reassembler whose echoes scatter more than the downlink's share",
       ladder([&](double s) {
         const double scatter = s == 32000 ? 1500 : s == 40000 ? -1200 : s == 48000 ? 900 : s == 64000 ? -700 : 0;
         return kRtt_us + up(s) + down(s) + scatter;
       }, [](double) { return 10.0; }),
       "no_output", 0, false},
      {"three sizes: no verdict", ladder([&](double s) { return kRtt_us + up(s); }, down, 3), "no_output", 0, false},
      {"no span and no crossing", ladder([&](double s) { return kRtt_us + up(s); }, [](double) { return 0.0; }),
       "no_output", 0, false},
  };
  for (const Case& c : cases) {
    const FirstByteFit fit = analyze_first_byte_ladder(c.in);
    const RxLadderChoice got = rx_ladder_choice(fit);
    EXPECT_EQ(got.outcome, c.outcome) << c.what << " (verdict " << fit.verdict << ", " << fit.note << ")";
    EXPECT_EQ(got.peak, c.peak) << c.what;
    if (c.rate_Bps > 0) EXPECT_NEAR(got.rate_Bps, c.rate_Bps, 0.05 * c.rate_Bps) << c.what;
    if (c.peak) EXPECT_GT(got.rate_Bps, 2 * kRx_Bps) << c.what << ": the peak is the bucket's rate";
  }
}

// A knee in a reassembler's first bytes caps the crossing with the rate past
// it only where the whole ladder's interval excludes that rate: the two or
// three rungs past a knee that scatter made read the echoes' noise.
TEST(RxLadderChoice, TheRatePastAKneeCapsTheCrossingOnlyOutsideItsInterval) {
  struct Case {
    const char* what;
    double crossing_mbit, lo_mbit, hi_mbit, post_knee_mbit, want_mbit;
  };
  const Case cases[] = {
      {"inside the interval: scatter (lab, 40/8)", 39.0, 25.4, 45.7, 27.0, 39.0},
      {"below the interval: a bucket sped the small rungs", 55.0, 46.0, 62.0, 40.0, 40.0},
      {"above the crossing: never raises it", 39.0, 35.0, 44.0, 50.0, 39.0},
  };
  for (const Case& c : cases) {
    FirstByteFit fit;
    fit.verdict = static_cast<int>(FirstByteVerdict::reassembler);
    fit.crossing_valid = fit.rate_valid = true;
    fit.crossing_Bps = fit.rate_Bps = c.crossing_mbit * 125000;
    fit.crossing_lo_Bps = c.lo_mbit * 125000;
    fit.crossing_hi_Bps = c.hi_mbit * 125000;
    fit.knee_found = fit.post_knee_valid = true;
    fit.post_knee_Bps = c.post_knee_mbit * 125000;
    const RxLadderChoice got = rx_ladder_choice(fit);
    EXPECT_EQ(got.outcome, "") << c.what;
    EXPECT_DOUBLE_EQ(got.rate_Bps, c.want_mbit * 125000) << c.what;
  }
}

// The reassembler's crossing is what the first bytes take beyond the upload's
// share, so the upload rate's own uncertainty widens the download's interval by
// the lines' ratio: on 40/8 a tx ballpark (+-10 %) leaves the download anywhere
// within a factor of two, a measured tx (+-2 %) about +-10 %. On a symmetric
// line the same ballpark costs only its own tenth.
TEST(RxLadderChoice, TheUploadsBandWidensTheCrossingAndGradesIt) {
  struct Case {
    const char* what;
    double tx_Bps, rx_Bps;
    bool tx_measured;
    double scatter_us;  // added to the middle rungs' first bytes, alternating sign
    const char* outcome;
    int tier;
  };
  const Case cases[] = {
      {"40/8, measured tx", 1e6, 5e6, true, 0, "", 2},
      {"40/8, tx ballpark", 1e6, 5e6, false, 0, "no_output", 0},
      {"20/20, tx ballpark", 2.5e6, 2.5e6, false, 0, "", 2},
      {"40/8, measured tx, echoes scattered by 200 us", 1e6, 5e6, true, 200, "", 1},
  };
  for (const Case& c : cases) {
    FirstByteLadder in;
    in.tx_Bps = c.tx_Bps;
    const TxBand band = ladder_tx_band(c.tx_Bps, c.tx_measured);
    in.band_lo_Bps = band.lo_Bps;
    in.band_hi_Bps = band.hi_Bps;
    const double sign[] = {0, 1, -1, 1, 0};
    for (int round = 0; round < 3; ++round)
      for (int i = 0; i < 5; ++i) {
        const double s = kSizes[i];
        in.rungs.push_back({s, kRtt_us + s / c.tx_Bps * 1e6 + s / c.rx_Bps * 1e6 + sign[i] * c.scatter_us + 40 * round,
                            8});
      }
    const FirstByteFit fit = analyze_first_byte_ladder(in);
    const RxLadderChoice got = rx_ladder_choice(fit);
    EXPECT_EQ(got.outcome, c.outcome) << c.what << " (crossing " << fit.crossing_lo_Bps << "-" << fit.crossing_hi_Bps
                                      << ")";
    if (got.outcome.empty()) {
      EXPECT_EQ(got.tier, c.tier) << c.what << " (crossing " << fit.crossing_lo_Bps << "-" << fit.crossing_hi_Bps
                                  << ")";
      EXPECT_NEAR(got.rate_Bps, c.rx_Bps, 0.05 * c.rx_Bps) << c.what;
    }
  }
  // No tx rate: no band.
  EXPECT_EQ(ladder_tx_band(0, true).lo_Bps, 0);
}

// A slow line gets smaller echoes: a sweep's replies within half a second of
// the download (a twentieth of a ten-second test), never below echoes of four
// full frames; a line that affords the full ladder keeps it.
TEST(RxLadderScale, TheSweepKeepsToATwentiethOfATenSecondDownload) {
  EXPECT_EQ(rx_ladder_scale(0), 1.0) << "no line known: the full ladder";
  EXPECT_EQ(rx_ladder_scale(40e6 / 8), 1.0);
  EXPECT_EQ(rx_ladder_scale(500e6 / 8), 1.0);
  for (const double mbit : {10.0, 15.0}) {
    const double scale = rx_ladder_scale(mbit * 125000);
    EXPECT_LT(scale, 1.0) << mbit;
    EXPECT_LE(rx_ladder_sweep_bytes(scale) / 2, 0.5 * mbit * 125000) << mbit;
  }
  EXPECT_EQ(scaled_payload_ladder(0.25), (std::vector<std::int32_t>{16000, 12000, 10000, 8000, 6000}));
  // Below that a compact ladder: one echo a size, the smallest still 6000
  // bytes, its spread shrunk until the sweep fits the share.
  for (const double mbit : {1.2, 1.8, 2.0, 3.0}) {
    const double scale = rx_ladder_scale(mbit * 125000);
    ASSERT_GT(scale, 0.0) << mbit;
    EXPECT_LT(scale, 0.25) << mbit;
    EXPECT_LE(rx_ladder_sweep_bytes(scale) / 2, 0.5 * mbit * 125000) << mbit;
    const std::vector<std::int32_t> sizes = scaled_payload_ladder(scale);
    EXPECT_EQ(sizes.back(), 6000) << mbit;
    EXPECT_GE(sizes.front() - sizes.back(), 1200) << mbit;
  }
  // The share is the download's: the bytes the requests take up the line are
  // not set against it. Counting both ways left a 2 Mbit/s line a ladder of
  // sizes 2800 bytes apart (8800 to 6000), too close for its echoes' scatter.
  EXPECT_GE(scaled_payload_ladder(rx_ladder_scale(2e6 / 8)).front(), 14000);
  EXPECT_EQ(scaled_payload_ladder(0.05), (std::vector<std::int32_t>{8000, 7200, 6800, 6400, 6000}));
  // A line whose share affords no such ladder gets none, and says why.
  EXPECT_EQ(rx_ladder_scale(1e6 / 8), 0.0);
  EXPECT_NE(rx_ladder_too_slow_sentence(1e6 / 8).find("too slow for an echo ladder"), std::string::npos);
  EXPECT_EQ(scaled_payload_ladder(1.0).front(), 64000);
  EXPECT_EQ(scaled_payload_ladder(0).front(), 64000) << "no scale: the full ladder";
}

// A press that times the counter clock first sends its law bursts (echoes of
// the top size) within the same share: the ladder shrinks for them, and a line
// whose share holds the full ladder and the bursts keeps both at full size.
TEST(RxLadderScale, TheLawBurstsShareTheSweepsTwentieth) {
  constexpr int kLaw = 4;
  const double top = 2 * (64000 + 8 + 34 * 44);  // wire bytes of a 64000-byte echo, both ways
  EXPECT_DOUBLE_EQ(rx_ladder_sweep_bytes(1.0, kLaw) - rx_ladder_sweep_bytes(1.0), kLaw * top);
  EXPECT_DOUBLE_EQ(rx_ladder_sweep_worst_bytes(1.0, kLaw) - rx_ladder_sweep_worst_bytes(1.0), kLaw * top);
  EXPECT_EQ(rx_ladder_scale(40e6 / 8, kLaw), 1.0);
  for (const double mbit : {2.0, 3.0, 10.0, 20.0}) {
    const double scale = rx_ladder_scale(mbit * 125000, kLaw);
    ASSERT_GT(scale, 0.0) << mbit;
    EXPECT_LT(scale, rx_ladder_scale(mbit * 125000)) << mbit;
    EXPECT_LE(rx_ladder_sweep_bytes(scale, kLaw) / 2, 0.5 * mbit * 125000) << mbit;
  }
  EXPECT_EQ(rx_ladder_scale(1.2e6 / 8, kLaw), 0.0);
  EXPECT_NE(rx_ladder_too_slow_sentence(1.2e6 / 8, kLaw).find("also times the adapter's counter clock"),
            std::string::npos);
}

// Echoes through a reassembling router: each reply arrives as one train a few
// microseconds long. One echo of the largest rung saw a stray packet 14 ms
// before its reply, which would set that rung's earliest first byte.
TEST(RxLadderChoice, AStrayFirstTickDoesNotSetTheRungsFirstByte) {
  std::vector<LadderSample> samples;
  const double jitter[] = {0, 900, 2500};
  for (int round = 0; round < 3; ++round)
    for (const double s : kSizes)
      samples.push_back({s, kRtt_us + s / kTx_Bps * 1e6 + s / kRx_Bps * 1e6 + jitter[round], 7 + round});
  const std::size_t stray = samples.size() - 1;
  samples[stray].onset_us -= 14000;
  samples[stray].span_us += 14000;
  const std::vector<LadderSample> kept = drop_stray_onsets(samples);
  ASSERT_EQ(kept.size(), samples.size() - 1);
  for (const LadderSample& s : kept) EXPECT_LT(s.span_us, 100);
  FirstByteLadder in;
  in.tx_Bps = kTx_Bps;
  for (const LadderSample& s : kept) in.rungs.push_back({s.octets, s.onset_us, s.span_us});
  const RxLadderChoice got = rx_ladder_choice(analyze_first_byte_ladder(in));
  EXPECT_EQ(got.outcome, "");
  EXPECT_NEAR(got.rate_Bps, kRx_Bps, 0.05 * kRx_Bps);
  // A line that serialises the reply (no reassembler): long spans that grow with the rung stay.
  std::vector<LadderSample> honest;
  for (int round = 0; round < 3; ++round)
    for (const double s : kSizes) honest.push_back({s, kRtt_us, s / kRx_Bps * 1e6 + 300 * round});
  EXPECT_EQ(drop_stray_onsets(honest).size(), honest.size());
}

// A 100 Mbit/s line whose shaper lets 50 kB pass at once (a sweep of the lab's
// 100/30 line): the replies reach the NIC whole, the spans read nothing, and
// the press says so instead of a generic abstain.
TEST(RxLadderAbstain, ASentenceForEachWayALadderGivesNoRate) {
  const double rungs[][3] = {{24586, 34055, 0}, {24586, 34911, 5}, {24586, 35202, 0}, {32756, 36785, 0},
                             {32756, 37063, 5}, {32756, 37791, 5}, {40960, 39304, 5}, {40960, 39195, 0},
                             {40960, 38645, 5}, {49130, 40289, 0}, {49130, 40736, 5}, {49130, 41677, 0},
                             {65504, 45588, 7}, {65504, 45316, 9}};
  FirstByteLadder whole;
  for (const auto& r : rungs) whole.rungs.push_back({r[0], r[1], r[2]});
  whole.tx_Bps = 30e6 / 8;
  const FirstByteFit fit = analyze_first_byte_ladder(whole);
  EXPECT_EQ(rx_ladder_choice(fit).outcome, "no_output");
  const std::string s = rx_ladder_abstain_sentence(fit, 65504);
  EXPECT_NE(s.find("the replies arrived whole (4 of 5 sizes"), std::string::npos) << s;
  EXPECT_NE(s.find("66 kB"), std::string::npos) << s;

  FirstByteFit few;
  few.sizes = 3;
  EXPECT_NE(rx_ladder_abstain_sentence(few, 40000).find("only 3 echo sizes"), std::string::npos);
  FirstByteFit wide;
  wide.sizes = 5;
  wide.verdict = static_cast<int>(FirstByteVerdict::reassembler);
  EXPECT_NE(rx_ladder_abstain_sentence(wide, 65504).find("scatter"), std::string::npos);
  // Through a reassembler the spans are always nothing: a crossing read too
  // loosely names its range, not replies that arrived whole.
  FirstByteFit loose = wide;
  loose.span_zero = 5;
  loose.crossing_lo_Bps = 27.8e6 / 8;
  loose.crossing_hi_Bps = 69.2e6 / 8;
  EXPECT_NE(rx_ladder_abstain_sentence(loose, 65504).find("between 27.8 and 69.2 Mbit/s"), std::string::npos);
  // Wider than three times (a slow line's four rungs, one echo each): the
  // scatter, still not a burst that passed the replies whole.
  FirstByteFit scattered = loose;
  scattered.crossing_lo_Bps = 1.1e6 / 8;
  scattered.crossing_hi_Bps = 4.2e6 / 8;
  const std::string sc = rx_ladder_abstain_sentence(scattered, 9000);
  EXPECT_NE(sc.find("scatter"), std::string::npos) << sc;
  EXPECT_EQ(sc.find("arrived whole"), std::string::npos) << sc;
  // A 2/0.5 line through a reassembling router: the first bytes take 20 us a
  // byte, 16 of them the upload's, and one reply held up widened the slope's
  // interval below the upload's time. The download did add its time: no burst
  // passed the replies whole.
  FirstByteFit hidden;
  hidden.sizes = 5;
  hidden.span_zero = 5;
  hidden.fb_ok = true;
  hidden.fb_slope = 20.0;
  const std::string h = rx_ladder_abstain_sentence(hidden, 15000, 0.5e6 / 8);
  EXPECT_NE(h.find("scatter hid the download's share"), std::string::npos) << h;
  EXPECT_NE(h.find("0.50 Mbit/s upload"), std::string::npos) << h;
  // The same slope read against an upload that carries all of it: whole.
  EXPECT_NE(rx_ladder_abstain_sentence(hidden, 15000, 1 / 20e-6).find("arrived whole"), std::string::npos);
  FirstByteFit noisy;
  noisy.sizes = 5;
  noisy.note = kLadderInsideUncertainty;
  EXPECT_EQ(rx_ladder_abstain_sentence(noisy, 65504), std::string("the ladder is indeterminate: ") + kLadderInsideUncertainty);
}

TEST(StartupLadderSweep, WhenTheMainLoopSweeps) {
  const auto base = [] {
    LadderSweepFacts f;
    f.wanted = true;
    f.now_s = 100;
    return f;
  };
  struct Case {
    const char* what;
    std::function<void(LadderSweepFacts&)> edit;
    LadderSweepStep step;
    const char* reason;
  };
  const Case cases[] = {
      {"wanted, nothing blocks", [](LadderSweepFacts&) {}, LadderSweepStep::go, ""},
      {"no wish", [](LadderSweepFacts& f) { f.wanted = false; f.gate_block = "no_tx"; }, LadderSweepStep::idle, ""},
      {"a ladder is held", [](LadderSweepFacts& f) { f.ladder_held = true; f.deferred = true; },
       LadderSweepStep::drop_wish, ""},
      {"the calibration waits", [](LadderSweepFacts& f) { f.deferred = true; }, LadderSweepStep::idle, ""},
      {"retry time not come", [](LadderSweepFacts& f) { f.retry_at_s = 100.5; }, LadderSweepStep::idle, ""},
      {"retry time come", [](LadderSweepFacts& f) { f.retry_at_s = 100; }, LadderSweepStep::go, ""},
      {"gate before cost", [](LadderSweepFacts& f) { f.gate_block = "no_tx"; f.cost_blocked = true; },
       LadderSweepStep::not_run, "the rx burst gate blocks without a ladder: no_tx"},
      {"metered", [](LadderSweepFacts& f) { f.cost_blocked = true; }, LadderSweepStep::not_run,
       "metered connection; Setup does not allow large measurements there"},
  };
  for (const Case& c : cases) {
    LadderSweepFacts f = base();
    c.edit(f);
    const LadderSweepDecision d = startup_ladder_sweep_step(f);
    EXPECT_EQ(d.step, c.step) << c.what;
    EXPECT_EQ(d.reason, c.reason) << c.what;
  }
}

TEST(StartupLadderSweep, TheNotRunLineOncePerReason) {
  std::string last;
  EXPECT_TRUE(note_ladder_not_run(last, "a"));
  EXPECT_FALSE(note_ladder_not_run(last, "a"));
  EXPECT_TRUE(note_ladder_not_run(last, "b"));
  EXPECT_TRUE(note_ladder_not_run(last, "a"));
  last.clear();  // a sweep that ran forgets the last reason
  EXPECT_TRUE(note_ladder_not_run(last, "a"));
}

}  // namespace
}  // namespace lineest

// The tx onset read from the ACK clock. The fixture is one upload run after an
// idle gap: 1000 polls of 1 ms whose rx side carries 2 ACKs each, W = 2.5 MB,
// so every ACK-clocked window reads 2.5 MB/s (20 Mbit/s).
#include "lineest/decisions/tx_onset.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lineest {
namespace {

// Feeds tx_onset a synthetic receive side and checks the rate read, the funnel stage reached and
// the history the reading is filed in. A test points base_input at a PollSeries, changes a few
// fields and calls run(), whose hooks record notes and context fills. The unchanged input gives an
// idle-gated reading, so a different outcome comes from the changed fields. The series must
// outlive the call, since the input holds a pointer to it.
constexpr double MB = 1e6;
constexpr std::int64_t kW = 2'500'000;

// At 66 B per ACK the two counts agree: 2 ACKs a poll make 132 octets, and 132000 / 66 = 2000 ACKs
// over 1000 polls.
PollSeries ack_series(int polls, std::int64_t pkts_each) {
  PollSeries s;
  for (int i = 0; i < polls; ++i) {
    s.t_us.push_back(i * 1000);
    s.pkts.push_back(pkts_each);
    s.octets.push_back(pkts_each * 66);
    s.late.push_back(0);
  }
  return s;
}

struct OnsetRun {
  TxOnset onset;
  OnsetFunnel funnel;
  CandidateHistory gated, diag;
  std::vector<std::string> notes;
  int context_fills = 0;
};

// The default batch period of 1000 us puts the idle gate at 3 x 1000 = 3000 us, which base_input's
// 5000 us gap passes. The hooks refer to the local r, so they must not be kept after the return.
OnsetRun run(const TxOnsetInput& in, double period_us = 1000) {
  OnsetRun r;
  TxOnsetHooks hooks;
  hooks.note = [&](const std::string& t) { r.notes.push_back(t); };
  hooks.idle_gate_period_us = [=] { return period_us; };
  hooks.fill_context = [&](OnsetFunnel&) { ++r.context_fills; };
  r.onset = tx_onset(in, r.funnel, r.gated, r.diag, hooks);
  return r;
}

TxOnsetInput base_input(const PollSeries& rx) {
  TxOnsetInput in;
  in.rx = &rx;
  in.tx_bytes = kW;
  in.now_s = 1000;
  in.pre_idle_us = 5000;
  return in;
}

TEST(TxOnset, ReadsTheUploadRateFromTheAckClockAndFilesIt) {
  const PollSeries rx = ack_series(1000, 2);
  struct Row {
    const char* why;
    double pre_idle_us;
    bool lan;
    int stage;
    bool gated;
    const char* suffix;
  };
  const Row rows[] = {
      {"an idle gap of exactly three batch periods is gated", 3000, false, kOnsetGated, true, ""},
      {"a shorter gap is diagnostic", 2999, false, kOnsetDiag, false, " (not idle-gated -> diagnostic)"},
      {"a LAN flow on the ACK clock is diagnostic even after idle", 5000, true, kOnsetDiag, false,
       " (lan-contaminated ACK clock -> diagnostic)"},
      {"others on the line: our share, diagnostic even after idle", 5000, false, kOnsetDiag, false,
       " (others on the line: our share -> diagnostic)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    TxOnsetInput in = base_input(rx);
    in.pre_idle_us = row.pre_idle_us;
    in.lan_contaminated = row.lan;
    // Sharing is derived from the expected text, so rewording that suffix without "others" would
    // also change the input.
    in.shared = std::string(row.suffix).find("others") != std::string::npos;
    const OnsetRun r = run(in);
    ASSERT_TRUE(r.onset.ok);
    // 2.5 MB over 2000 ACKs is 1250 B per ACK, and 2 ACKs per ms make 2.5 MB/s.
    EXPECT_NEAR(r.onset.rate, 2.5 * MB, 0.05 * 2.5 * MB);
    EXPECT_EQ(r.funnel.stage, row.stage);
    EXPECT_EQ(r.gated.size(), row.gated ? 1u : 0u);
    EXPECT_EQ(r.diag.size(), row.gated ? 0u : 1u);
    EXPECT_EQ(r.funnel.acks, 2000);
    ASSERT_EQ(r.notes.size(), 1u);
    EXPECT_EQ(r.notes[0].rfind("tx onset (ACK): 2", 0), 0u) << r.notes[0];
    EXPECT_NE(r.notes[0].find(std::string("Mbit/s") + row.suffix), std::string::npos) << r.notes[0];
    EXPECT_EQ(r.context_fills, 1);
  }
}

TEST(TxOnset, StagesWithoutAReading) {
  struct Row {
    const char* why;
    std::int64_t acks_total;  // spread over the first polls
    bool octet;
    double rx_bpp;
    double floor;
    int stage;
  };
  const Row rows[] = {
      {"ten ACKs are starved", 10, false, 0, 0, kOnsetAckStarved},
      {"eleven ACKs are enough to try (too sparse to read)", 11, false, 0, 0, kOnsetNoReading},
      {"octet mode without a mean ACK size is starved", 2000, true, 0, 0, kOnsetAckStarved},
      {"a reading under the trigger rate", 2000, false, 0, 3 * MB, kOnsetBelowFloor},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    PollSeries rx = ack_series(1000, 2);
    // Thinned rows place single ACKs 50 polls apart, the eleventh at poll 500. The 1000 polls have
    // room for 20 this way; a larger thinned count would index past the end.
    if (row.acks_total < 2000) {
      for (auto& p : rx.pkts) p = 0;
      for (std::int64_t i = 0; i < row.acks_total; ++i) rx.pkts[static_cast<std::size_t>(i * 50)] = 1;
    }
    TxOnsetInput in = base_input(rx);
    in.stats.byte_path = row.octet ? 1 : 0;
    // Octet mode needs this mean to turn octets into ACKs; at 0 there is no count, although 2000
    // packets arrived.
    in.stats.rx_bytes_per_packet = row.rx_bpp;
    in.floor_Bps = row.floor;
    const OnsetRun r = run(in);
    EXPECT_FALSE(r.onset.ok);
    EXPECT_EQ(r.funnel.stage, row.stage);
    EXPECT_TRUE(r.gated.empty() && r.diag.empty());
    EXPECT_TRUE(r.notes.empty());
    // The context is filled even without a reading, unlike the peak-class case below.
    EXPECT_EQ(r.context_fills, 1);
  }
}

TEST(TxOnset, OctetModeCountsAcksFromRxOctets) {
  const PollSeries rx = ack_series(1000, 2);
  TxOnsetInput in = base_input(rx);
  in.stats.byte_path = 1;
  in.stats.rx_bytes_per_packet = 66;
  const OnsetRun r = run(in);
  ASSERT_TRUE(r.onset.ok);
  EXPECT_NEAR(r.funnel.acks, 2000, 1e-9);
  EXPECT_TRUE(r.funnel.acks_octet);
  EXPECT_EQ(r.notes.at(0).rfind("tx onset (ACK, octet): ", 0), 0u);
}

TEST(TxOnset, UplinkBucket) {
  const PollSeries rx = ack_series(1000, 2);
  // The one from-idle window carries 600 ms x 2.5 MB/s ~ 1.5 MB.
  {
    SCOPED_TRACE("a bucket larger than every from-idle window: peak class, nothing filed");
    TxOnsetInput in = base_input(rx);
    in.cbs.method = "bound";
    // 2 MB exceeds the 1.5 MB window, so the bucket could have absorbed the whole window and the
    // rate says nothing about the line.
    in.cbs.band.lo = 2 * MB;
    const OnsetRun r = run(in);
    EXPECT_FALSE(r.onset.ok);
    EXPECT_EQ(r.funnel.stage, kOnsetPeakClass);  // set although the read stops at once
    EXPECT_TRUE(r.gated.empty() && r.diag.empty());
    EXPECT_EQ(r.context_fills, 0);
    ASSERT_EQ(r.notes.size(), 1u);
    EXPECT_NE(r.notes[0].find("is PEAK-CLASS (from-idle upload"), std::string::npos) << r.notes[0];
    EXPECT_NE(r.notes[0].find("< uplink bucket 2000000 B)"), std::string::npos) << r.notes[0];
  }
  {
    SCOPED_TRACE("a bound-only bucket inside the bracket: no inversion, the reading stands");
    TxOnsetInput in = base_input(rx);
    in.cbs.method = "bound";
    // Below the 1.5 MB window, so not peak class, but a lower bound alone does not fix how much
    // head to take out.
    in.cbs.band.lo = 1.2 * MB;
    const OnsetRun r = run(in);
    ASSERT_TRUE(r.onset.ok);
    ASSERT_EQ(r.notes.size(), 2u);
    EXPECT_EQ(r.notes[0].rfind("tx onset: bucket inversion REFUSED", 0), 0u) << r.notes[0];
    EXPECT_EQ(r.gated.size(), 1u);
  }
  {
    SCOPED_TRACE("a measured bucket: the head drained at the link rate is taken out");
    TxOnsetInput in = base_input(rx);
    in.cbs.method = "fit";
    in.cbs.band = {1.0 * MB, 1.2 * MB};
    in.link_tx_Bps = 12.5 * MB;  // 100 Mbit/s
    const OnsetRun r = run(in);
    ASSERT_TRUE(r.onset.ok);
    // 1.5 MB in 0.6 s with a 1.2 MB head at 12.5 MB/s: 0.3 MB over 0.504 s.
    EXPECT_LT(r.onset.rate, 0.7 * MB);
    EXPECT_NE(r.notes.at(0).find("bucket-inverted over 1 window(s)"), std::string::npos) << r.notes[0];
  }
}

}  // namespace
}  // namespace lineest

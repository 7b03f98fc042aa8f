// A lab-recorded upload epoch (tests/fixtures/epoch_upload.json: 1 s of an
// iperf3 upload on the lab's 20 Mbit/s uplink, recorded by the console driver)
// replayed through the upload decision's readings: the ACK-clock onset and the
// historic floor's claim must read the shaped uplink, not the host's burst rate.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "lineest/decisions/commit.h"
#include "lineest/decisions/sent_bound.h"
#include "lineest/decisions/tx_decision.h"
#include "lineest/decisions/tx_onset.h"

namespace lineest {
namespace {

constexpr double kShapedUplink_Bps = 20e6 / 8;

PollSeries series_from(const nlohmann::json& j) {
  PollSeries s;
  s.t_us = j.at("t_us").get<std::vector<std::int64_t>>();
  s.octets = j.at("octets").get<std::vector<std::int64_t>>();
  s.pkts = j.at("pkts").get<std::vector<std::int64_t>>();
  s.late = j.at("late").get<std::vector<std::uint8_t>>();
  return s;
}

struct Recorded {
  PollSeries rx, tx;
};

Recorded load() {
  std::ifstream in(std::string(TEQO_SOURCE_DIR) + "/tests/fixtures/epoch_upload.json");
  const nlohmann::json doc = nlohmann::json::parse(in);
  return {series_from(doc.at("epoch").at("rx")), series_from(doc.at("epoch").at("tx_series"))};
}

TEST(TxUploadReplay, TheAckClockReadsTheShapedUplink) {
  const Recorded r = load();
  std::int64_t W = 0;
  for (const auto v : r.tx.octets) W += v;
  TxOnsetInput in;
  in.rx = &r.rx;
  in.tx_bytes = W;
  in.floor_Bps = 500000;
  in.mask = r.rx.late;
  in.pre_idle_us = 0;
  OnsetFunnel funnel;
  CandidateHistory gated, diag;
  const TxOnset onset = tx_onset(in, funnel, gated, diag, {});
  ASSERT_TRUE(onset.ok) << onset_funnel_text(true, funnel);
  EXPECT_NEAR(onset.rate, kShapedUplink_Bps, 0.15 * kShapedUplink_Bps) << onset_funnel_text(true, funnel);
  RecordProperty("onset_mbit", std::to_string(onset.rate * 8 / 1e6));
  EXPECT_EQ(funnel.stage, kOnsetDiag);  // no idle gap was measured before it
  ASSERT_EQ(diag.size(), 1u);
}

}  // namespace
}  // namespace lineest

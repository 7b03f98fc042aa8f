// Stage echoslope: the first-byte fit over the fingerprint stage's echo ladder
// with the tx ballpark subtracted, its trace line, its data object and the
// burst-pass record it merges into the line (and the store file).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lineest/base/manual_clock.h"
#include "lineest/deepcal/stages.h"
#include "lineest/store/data_files.h"
#include "tests/support/temp_dir.h"

namespace lineest {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

// Rungs of 200, 400, ... bytes: first byte 1000 us + fb_us per byte, span span_us per byte.
std::vector<LadderSample> rungs(int n, double fb_us, double span_us) {
  std::vector<LadderSample> out;
  for (int k = 1; k <= n; ++k) {
    const double size = 200.0 * k;
    out.push_back({size, 1000 + fb_us * size, span_us * size});
  }
  return out;
}

class EchoSlopeTest : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedEnv env_{"TEQO_CONFIG_DIR", dir_.path().c_str()};
  DeepCalOptions options_;
  std::vector<std::string> lines_;
  DeepCalCallbacks callbacks_;
  std::unique_ptr<DeepCalContext> ctx_;

  void SetUp() override {
    options_.persist = false;
    callbacks_.log = [this](const std::string& l) { lines_.push_back(l); };
    DeepCalSystem sys;
    sys.clock = std::make_shared<ManualClock>();
    ctx_ = std::make_unique<DeepCalContext>(options_, callbacks_, sys);
    ctx_->stage_id = "echoslope";
    // Sender 1.25 MB/s (0.8 us/byte); a reassembler adds a 12.5 MB/s crossing
    // (0.08 us/byte) to the first byte; spans read 10 MB/s.
    ctx_->tx_ref_bps = 1.25e6;
    ctx_->ladder_points = rungs(4, 0.88, 0.1);
  }
};

TEST_F(EchoSlopeTest, SkipsWithoutReferenceOrLadderAndWritesNothing) {
  struct Case {
    const char* name;
    double tx_ref;
    int points;
    const char* reason;
  };
  const Case cases[] = {
      {"tx_ball abstained", 0, 4, "no tx ballpark to subtract (stage tx_ball abstained)"},
      {"gateway-only ladder", 1.25e6, 0, "no two-component ladder (reflector unusable / gateway-only / <4 rungs)"},
      {"three rungs", 1.25e6, 3, "no two-component ladder (reflector unusable / gateway-only / <4 rungs)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ctx_->tx_ref_bps = c.tx_ref;
    ctx_->ladder_points = rungs(c.points, 0.88, 0.1);
    const StageResult r = stage_echoslope(*ctx_);
    EXPECT_EQ(r.status, StageStatus::skipped);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.data, nlohmann::json::object());
  }
  EXPECT_TRUE(lines_.empty());
  EXPECT_DOUBLE_EQ(ctx_->line_record().burst_pass.bps, 0);
  EXPECT_DOUBLE_EQ(ctx_->burst_pass.bps, 0);
}

TEST_F(EchoSlopeTest, FourRungsFitAndMergeIntoTheLinesBurstPass) {
  LineRecord& rec = ctx_->line_record();
  rec.burst_pass.bps = 9e6;
  rec.burst_pass.hist = {8e6, 9e6};
  const StageResult r = stage_echoslope(*ctx_);
  ASSERT_EQ(r.status, StageStatus::ok) << r.reason;
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0],
            "[deepcal] echoslope: verdict=reassembler span=80Mbit/s crossing=100Mbit/s tx_used=10Mbit/s (band 0-0) "
            "rungs=4 burst_pass=stored");
  EXPECT_EQ(r.data["verdict"], "reassembler");
  EXPECT_NEAR(r.data["burst_pass_bps"].get<double>(), 10e6, 1);
  EXPECT_NEAR(r.data["crossing_bps"].get<double>(), 12.5e6, 10);
  EXPECT_NEAR(r.data["span_bps"].get<double>(), 10e6, 1);
  EXPECT_DOUBLE_EQ(r.data["tx_used_bps"].get<double>(), 1.25e6);
  EXPECT_EQ(r.data["n_rungs"], 4);
  EXPECT_EQ(r.data["span_zero_sizes"], 0);
  EXPECT_TRUE(r.data["abstain"].is_null());
  EXPECT_TRUE(r.data["knee_b"].is_null());
  // The history keeps the earlier values: the line's value is their median.
  const BurstPass& bp = ctx_->line_record().burst_pass;
  ASSERT_EQ(bp.hist.size(), 3u);
  EXPECT_NEAR(bp.bps, 9e6, 0.05);
  EXPECT_EQ(bp.verdict, "reassembler");
  EXPECT_DOUBLE_EQ(bp.probe_bytes, 800);
  EXPECT_DOUBLE_EQ(ctx_->burst_pass.bps, bp.bps) << "the run's slot follows the record";
}

TEST_F(EchoSlopeTest, BandNeedsBothBallparksAndTheTraceShowsTheReference) {
  struct Case {
    const char* name;
    double overflow, ktrain;
    const char* band;
  };
  const Case cases[] = {
      {"only the overflow ballpark", 1.1e6, 0, "(band 0-0)"},
      {"only the k-train ballpark", 0, 1.1e6, "(band 0-0)"},
      {"both, smaller first", 1.5e6, 1.0e6, "(band 8-12)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    ctx_->overflow_bps = c.overflow;
    ctx_->ktrain_bps = c.ktrain;
    ASSERT_EQ(stage_echoslope(*ctx_).status, StageStatus::ok);
    ASSERT_FALSE(lines_.empty());
    EXPECT_NE(lines_[0].find(c.band), std::string::npos) << lines_[0];
  }
  // 12.5 MB/s subtracted reads as 100 Mbit/s.
  lines_.clear();
  ctx_->tx_ref_bps = 12.5e6;
  ctx_->ladder_points = rungs(5, 0.08 + 0.04, 0.05);
  ASSERT_EQ(stage_echoslope(*ctx_).status, StageStatus::ok);
  ASSERT_FALSE(lines_.empty());
  EXPECT_NE(lines_[0].find(" tx_used=100Mbit/s "), std::string::npos) << lines_[0];
}

TEST_F(EchoSlopeTest, AnAbstainingFitIsOkButStoresNothing) {
  // Spans that shrink with size give no span reading: the fit cannot decide.
  ctx_->ladder_points.clear();
  for (int k = 1; k <= 5; ++k) ctx_->ladder_points.push_back({200.0 * k, 1000 + 0.8 * 200 * k, 2000 - 16.0 * k});
  ctx_->overflow_bps = 1.2e6;
  ctx_->ktrain_bps = 1.3e6;
  const StageResult r = stage_echoslope(*ctx_);
  ASSERT_EQ(r.status, StageStatus::ok);
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0],
            "[deepcal] echoslope: verdict=indeterminate span=0Mbit/s crossing=0Mbit/s tx_used=10Mbit/s (band 10-10) "
            "rungs=5 burst_pass=abstain");
  EXPECT_EQ(lines_[1], "[deepcal] echoslope: abstain: " + r.data["abstain"].get<std::string>());
  EXPECT_TRUE(r.data["burst_pass_bps"].is_null());
  EXPECT_DOUBLE_EQ(ctx_->line_record().burst_pass.bps, 0);
  EXPECT_TRUE(ctx_->line_record().burst_pass.verdict.empty());
}

TEST_F(EchoSlopeTest, CensoredSpansShowInTheTrace) {
  // One size without a span reading (of five): counted, shown as censored.
  ctx_->ladder_points = rungs(5, 0.88, 0.1);
  ctx_->ladder_points[2].span_us = 0;
  const StageResult r = stage_echoslope(*ctx_);
  ASSERT_EQ(r.status, StageStatus::ok);
  EXPECT_EQ(r.data["span_zero_sizes"], 1);
  ASSERT_FALSE(lines_.empty());
  EXPECT_NE(lines_[0].find(" rungs=5 span_zero=1/5(censored) burst_pass="), std::string::npos) << lines_[0];
}

TEST_F(EchoSlopeTest, PersistSavesTheMergedRecordToTheStoreFile) {
  // The run's store as the driver opens it: the seat of the default route selected.
  ctx_->identity.nic = "aa:bb:cc:00:00:07";
  ctx_->identity.line = "11:22:33:44:55:66";
  ctx_->store.select(ctx_->identity.nic, ctx_->identity.line);
  options_.persist = true;
  ASSERT_EQ(stage_echoslope(*ctx_).status, StageStatus::ok);
  LineStore back = LineStore::load(line_store_path());
  EXPECT_NEAR(back.seat_record(seat_key(ctx_->identity.nic, ctx_->identity.line)).burst_pass.bps, 10e6, 0.05);
}

}  // namespace
}  // namespace lineest

// Stage tx_ramp: the refusals before any traffic, the offer it plans from the
// reference and the router FIFO, the answer-budget cool-down, and a cancelled
// offer (which sends nothing and ends in the too-few-markers failure).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lineest/base/clock.h"
#include "lineest/base/manual_clock.h"
#include "lineest/deepcal/stages.h"
#include "lineest/deepcal/te_cooldown.h"
#include "tests/probes/fake_prober.h"

namespace lineest {
namespace {

using testing_support::FakeProber;

// A clock whose sleeps return at once, the time moved to their end.
class JumpClock final : public Clock {
 public:
  std::int64_t now_ns = 5'000'000'000'000;
  std::int64_t monotonic_ns() override { return now_ns; }
  std::int64_t unix_ms() override { return 1'700'000'000'000 + now_ns / 1'000'000; }
  bool wait_for(std::unique_lock<std::mutex>&, std::condition_variable&, double seconds,
                const std::function<bool()>& stop) override {
    advance(seconds);
    return stop();
  }
  void sleep_until_ns(std::int64_t deadline_ns) override { now_ns = std::max(now_ns, deadline_ns); }
  void advance(double s) { now_ns += static_cast<std::int64_t>(s * 1e9); }
};

constexpr double kQ = 65536;  // a 64 KiB router FIFO

class TxRampTest : public ::testing::Test {
 protected:
  DeepCalOptions options_;
  std::vector<std::string> lines_;
  bool cancel_ = false;
  DeepCalCallbacks callbacks_;
  std::shared_ptr<JumpClock> clock_ = std::make_shared<JumpClock>();
  std::vector<std::string> permit_asked_;
  std::unique_ptr<DeepCalContext> ctx_;

  void SetUp() override {
    // Loopback only: a cancelled offer sends nothing, and nothing could leave.
    options_.flood_host = "127.0.0.1";
    options_.probe_host = "127.0.0.1";
    callbacks_.log = [this](const std::string& l) { lines_.push_back(l); };
    callbacks_.cancelled = [this] { return cancel_; };
    DeepCalSystem sys;
    sys.clock = clock_;
    sys.flood_permit = [this](const std::string& host) {
      permit_asked_.push_back(host);
      return host == "127.0.0.1";
    };
    ctx_ = std::make_unique<DeepCalContext>(options_, callbacks_, sys);
    ctx_->stage_id = "tx_ramp";
    ctx_->dp_ttl_known = true;  // no TTL search
    ctx_->dp_ttl = 2;
    ctx_->dp_med_ms = 12;
    ctx_->dp_mad_ms = 0.5;
    ctx_->cap_b = 300.0 * 1048576;
    LineRecord& rec = ctx_->line_record();
    rec.router_fifo.q_bytes = kQ;
    rec.router_fifo.q_delay_ms = 5;
    rec.router_fifo.method = "tail";
  }
};

TEST_F(TxRampTest, RefusalsComeBeforeAnyTraffic) {
  struct Case {
    const char* name;
    std::function<void(DeepCalContext&)> setup;
    const char* reason;
  };
  // The offer costs 0.75 x Q / 0.25 x 1.25 = 3.75 x Q = 245760 bytes, whatever the reference.
  const Case cases[] = {
      {"no TTL", [](DeepCalContext& c) { c.dp_ttl = 0; }, "no TTL answered Time-Exceeded"},
      {"no baseline", [](DeepCalContext& c) { c.dp_med_ms = 0; }, "no dp-RTT baseline (stage dprtt failed)"},
      {"no FIFO size (a method alone is nothing)",
       [](DeepCalContext& c) { c.line_record().router_fifo.q_bytes = 0; },
       "no measured router FIFO \u2014 the offer window cannot be bounded"},
      {"no estimate and no FIFO delay", [](DeepCalContext& c) { c.line_record().router_fifo.q_delay_ms = 0; },
       "no rate reference \u2014 cannot choose an offer above the drain"},
      {"budget: cap less spent",
       [](DeepCalContext& c) {
         c.cap_b = 1e6;
         c.spent_tx_b = 500000;
         c.spent_rx_b = 400000;
       },
       "budget 0.10MB < the 0.25MB this offer needs"},
      {"budget: the stage's grant caps it", [](DeepCalContext& c) { c.grant = 200000; },
       "budget 0.20MB < the 0.25MB this offer needs"},
      {"flood sink not permitted",
       [this](DeepCalContext&) { options_.flood_host = "192.0.2.1"; },
       "flood host refused: 192.0.2.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    lines_.clear();
    c.setup(*ctx_);
    const StageResult r = stage_tx_ramp(*ctx_);
    EXPECT_EQ(r.status, StageStatus::skipped);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.data, nlohmann::json::object());
    EXPECT_TRUE(lines_.empty()) << lines_.front();
  }
  // A grant of 0 is no cap, and a budget that covers the cost is enough.
  SetUp();
  ctx_->cap_b = 246000;
  cancel_ = true;
  EXPECT_NE(stage_tx_ramp(*ctx_).reason.substr(0, 6), "budget");
}

TEST_F(TxRampTest, OfferFromTheRouterFifoAndACancelledOffer) {
  // 64 KiB drained in 5 ms: C_ref = 13.1 MB/s (105 Mbit/s); the offer runs at
  // 1.25 x that for 0.75 x Q / (0.25 x C_ref) = 15 ms.
  cancel_ = true;
  const StageResult r = stage_tx_ramp(*ctx_);
  ASSERT_GE(lines_.size(), 2u);
  EXPECT_EQ(lines_[0],
            "[deepcal] tx_ramp: offer=131Mbit/s (1.25x C_ref 105Mbit/s, router_fifo) window=15ms (75% of Q=64KB) "
            "cost=0.25MB");
  EXPECT_EQ(lines_[1], "[deepcal] tx_ramp: te-cooldown: waited 0.0s for TE bucket (probe 0/10 replies)");
  EXPECT_EQ(permit_asked_, std::vector<std::string>{"127.0.0.1"});
  // Cancelled before the first datagram: no markers, so no fit.
  EXPECT_EQ(r.status, StageStatus::failed);
  if (r.reason == "socket") GTEST_SKIP() << "no UDP socket here";
  EXPECT_EQ(r.reason, "too few markers answered (0, need 5)");
  EXPECT_EQ(r.data["n"], 0);
  EXPECT_DOUBLE_EQ(r.data["R_bps"].get<double>(), 0);
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(lines_[2], "[deepcal] tx_ramp: offered 0.00MB in 0ms => 0Mbit/s actual, 0 marker(s)");
}

TEST_F(TxRampTest, AStoredEstimateIsTheReferenceBeforeTheFifo) {
  cancel_ = true;
  // 10 MB/s measured a minute ago: offer 12.5 MB/s for 0.75 x 65536 / 2.5e6 s.
  ctx_->line_record().line_est = {{10e6, clock_->unix_s() - 60}};
  (void)stage_tx_ramp(*ctx_);
  ASSERT_FALSE(lines_.empty());
  EXPECT_EQ(lines_[0],
            "[deepcal] tx_ramp: offer=100Mbit/s (1.25x C_ref 80Mbit/s, stored) window=20ms (75% of Q=64KB) "
            "cost=0.25MB");
}

TEST_F(TxRampTest, CooldownWaitsForNineAnswersOrFiveSeconds) {
  struct Case {
    const char* name;
    std::vector<int> replies;  // answers of successive trains (the last repeats)
    std::size_t trains;
    double waited_s;
    int last;
  };
  // Each train waits 1.5 s for its answers; 0.4 s pass between trains.
  const Case cases[] = {
      {"full at once", {9}, 1, 1.5, 9},
      {"full on the second train", {4, 10}, 2, 3.4, 10},
      {"never full: the first train ending past 5 s", {3}, 3, 5.3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    FakeProber prober;
    prober.train_rule = [&](const testing_support::TrainCall& call) {
      EXPECT_EQ(call.count, 10);
      EXPECT_EQ(call.payload, 1);
      EXPECT_FALSE(call.early_stop);
      EXPECT_EQ(call.ttl, 4);
      clock_->advance(1.5);
      const std::size_t i = std::min(prober.train_calls.size(), c.replies.size()) - 1;
      TtlTrainResult t;
      t.te_count = c.replies[i];
      return t;
    };
    const TeCooldown cool = te_cooldown(*ctx_, prober, "127.0.0.1", 4);
    EXPECT_EQ(prober.train_calls.size(), c.trains);
    EXPECT_NEAR(cool.waited_s, c.waited_s, 1e-6);
    EXPECT_EQ(cool.replies, c.last);
    ASSERT_EQ(lines_.size(), 1u);
    char want[128];
    std::snprintf(want, sizeof want, "[deepcal] tx_ramp: te-cooldown: waited %.1fs for TE bucket (probe %d/10 replies)",
                  c.waited_s, c.last);
    EXPECT_EQ(lines_[0], want);
  }
  // A cancel ends it after the train that saw it.
  FakeProber prober;
  prober.train_rule = [&](const testing_support::TrainCall&) {
    clock_->advance(1.5);
    cancel_ = true;
    return TtlTrainResult{};
  };
  (void)te_cooldown(*ctx_, prober, "127.0.0.1", 4);
  EXPECT_EQ(prober.train_calls.size(), 1u);
}

}  // namespace
}  // namespace lineest

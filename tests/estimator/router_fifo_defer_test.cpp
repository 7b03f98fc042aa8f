// The router-FIFO reading's deferrals: a spoiled measurement window defers the
// start-up (its retry re-runs the reading), a metered connection holds the
// radio knee back unless the click runs it, and the click grants a fresh budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "lineest/base/manual_clock.h"
#include "lineest/estimator/real_estimator.h"
#include "lineest/store/line_store.h"
#include "tests/support/temp_dir.h"

namespace lineest {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

// Drives a RealEstimator built on a manual clock and a temporary config folder, and judges each
// outcome by its deferral state, its router-FIFO state and the text of its trace. The fixture
// seeds the state and the selected line by hand; a test then sets flags such as knee_pending or
// prestep_active and calls the estimator directly. The trace accumulates within one fixture, so a
// check that a text is absent has to come before the step that writes it. A search covers only
// what readTrace(100) returns.
bool traced(RealEstimator& est, const std::string& text) {
  const std::vector<std::string> trace = est.readTrace(100);
  return std::any_of(trace.begin(), trace.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

struct Fixture {
  TempDir dir;  // no window.json: every flood is refused, so nothing leaves the process
  // Must stay after dir, whose path it reads while being constructed. Members are destroyed in
  // reverse, so the estimator goes first, then the override, then the folder.
  ScopedEnv env{"TEQO_CONFIG_DIR", dir.path().c_str()};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<RealEstimator> est;

  explicit Fixture(bool metered, const std::string& medium = "wireless") {
    EstimatorDeps deps;
    deps.clock = clock;
    deps.is_metered = [metered] { return metered; };
    // Each read succeeds with default counters, so the host's real traffic can't influence a test.
    deps.read_counters = [](int) {
      IfCounters c;
      c.ok = true;
      return c;
    };
    Config c;
    c.sat_probe_host = "127.0.0.1";
    est = std::make_unique<RealEstimator>(c, deps);
    est->router_fifo_state().te_ok = true;
    est->router_fifo_state().te_ttl = 2;
    est->router_fifo_state().startup_tx_ballpark = 2.5e6;
    LineStore& store = est->line_store();
    store.select("nic", "gw");
    // Uses the same nic and gw pair as select, so the medium lands on the selected seat.
    store.seat_record(seat_key("nic", "gw")).medium = medium;
  }
  LineRecord& line() { return est->line_store().line_record("gw"); }
};

// Each block builds its own fixture, so a flag or an armed retry from one case can't leak into the
// next.
TEST(RouterFifoDefer, ASpoiledWindowArmsTheStartupRetryAndTheResumeKeepsTheSweepGoing) {
  {
    Fixture f(false);
    f.clock->advance_s(100);
    f.est->defer_for_fifo("foreign download active");
    const StartupDeferral& d = f.est->startup_deferral();
    EXPECT_TRUE(d.startup_deferred) << "the pass's retry re-runs the sweep and the reading";
    // The clock stands still after the deferral, so this strict comparison holds only if the retry
    // was set in the future.
    EXPECT_GT(d.retry_at, f.clock->steady_s()) << "not before the back-off";
    EXPECT_TRUE(traced(*f.est, "startup calibration deferred: foreign download active"));
  }
  {
    Fixture f(false);
    f.est->router_fifo_state().knee_resume_check = true;
    f.est->defer_for_fifo("LAN/foreign traffic active");
    const StartupDeferral& d = f.est->startup_deferral();
    EXPECT_FALSE(d.startup_deferred) << "the resume's knee does not hold the tx sweep";
    EXPECT_TRUE(d.defer_armed) << "the knee's retry waits for the back-off";
    EXPECT_TRUE(f.est->router_fifo_state().knee_pending) << "the resume runs it again";
  }
  {
    Fixture f(false);
    f.est->router_fifo_state().prestep_active = true;
    f.est->defer_for_fifo("foreign download active");
    EXPECT_FALSE(f.est->startup_deferral().startup_deferred) << "the click's attempt defers nothing";
    EXPECT_FALSE(f.est->startup_deferral().defer_armed);
  }
}

// acquire_router_fifo returns true both when it defers and when the flood is refused, so only the
// trace and knee_pending tell the outcomes apart.
TEST(RouterFifoDefer, AMeteredConnectionHoldsTheKneeBackUnlessTheClickRunsIt) {
  Fixture f(true);
  f.est->router_fifo_state().knee_pending = true;
  EXPECT_TRUE(f.est->acquire_router_fifo("127.0.0.1", f.line(), 1));
  EXPECT_TRUE(traced(*f.est, "router uplink FIFO: deferred (metered connection)"));
  EXPECT_FALSE(f.est->router_fifo_state().knee_pending) << "nothing waits for a resume";
  EXPECT_FALSE(traced(*f.est, "flood refused")) << "no flood was even asked for";

  // The click skips the metered test: the run goes as far as the flood's terms.
  f.est->router_fifo_state().prestep_active = true;
  EXPECT_TRUE(f.est->acquire_router_fifo("127.0.0.1", f.line(), 1));
  EXPECT_TRUE(traced(*f.est, "flood refused: the terms are not accepted"));

  // Not metered: the knee is asked for at once.
  Fixture free(false);
  // The new fixture starts with its own trace, so the metered line written above can't spoil the
  // next check.
  EXPECT_TRUE(free.est->acquire_router_fifo("127.0.0.1", free.line(), 1));
  EXPECT_FALSE(traced(*free.est, "metered connection"));
  EXPECT_TRUE(traced(*free.est, "flood refused"));
}

TEST(RouterFifoDefer, TheClickGrantsAFreshKneeBudget) {
  Fixture f(false);
  f.est->set_measured_interface(1);
  const double now = f.clock->unix_s();
  // The trace shows megabytes to one decimal: 249960000 bytes are 249.96 MB, which prints as 250.0
  // in both messages below.
  f.line().rf_knee_spent = {now - 60, 249960000};  // 40 000 bytes left: no further run
  EXPECT_TRUE(f.est->acquire_router_fifo("127.0.0.1", f.line(), 1));
  EXPECT_TRUE(traced(*f.est, "router uplink FIFO: deferred (budget: 250.0 of 250 MB"));

  EXPECT_TRUE(f.est->router_fifo_prestep("127.0.0.1"));
  EXPECT_TRUE(traced(*f.est, "; a fresh 250 MB budget (250.0 MB were spent without a reading)"));
  // The spent amount is kept in the line record, the running state and the current seat's record,
  // and the grant has to clear all three.
  EXPECT_EQ(f.line().rf_knee_spent.b, 0);
  EXPECT_EQ(f.est->router_fifo_state().knee_spent_b, 0);
  EXPECT_EQ(RealEstimator::current_seat_record(f.est->line_store()).rf_knee_spent.b, 0);
  EXPECT_TRUE(traced(*f.est, "flood refused")) << "the click's run went as far as the flood";
}

}  // namespace
}  // namespace lineest

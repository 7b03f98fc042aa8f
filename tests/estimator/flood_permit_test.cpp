// The router-FIFO burst tail and the radio knee flood the sink like every other
// flood: without the accepted terms nothing is sent and the refusal is traced.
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

TEST(FloodPermit, RouterFifoFloodsAskTheTermsFirst) {
  for (const char* medium : {"wired", "wireless"}) {
    SCOPED_TRACE(medium);
    TempDir dir;  // no window.json: the terms are not accepted
    ScopedEnv env{"TEQO_CONFIG_DIR", dir.path().c_str()};
    EstimatorDeps deps;
    deps.clock = std::make_shared<ManualClock>();
    deps.is_metered = [] { return false; };
    Config c;
    c.sat_probe_host = "127.0.0.1";
    RealEstimator est(c, deps);
    est.router_fifo_state().te_ok = true;
    est.router_fifo_state().te_ttl = 2;
    est.router_fifo_state().startup_tx_ballpark = 2.5e6;  // paces the knee
    est.router_fifo_state().ref_ballpark_Bps = 2.5e6;     // the burst series reads against it
    LineStore& store = est.line_store();
    store.select("nic", "gw");
    store.seat_record(seat_key("nic", "gw")).medium = medium;
    LineRecord& line = store.line_record("gw");
    EXPECT_TRUE(est.acquire_router_fifo("127.0.0.1", line, 1));
    EXPECT_TRUE(est.router_fifo_state().refused_this_pass) << "no attempt this pass";
    const std::vector<std::string> trace = est.readTrace(50);
    EXPECT_TRUE(std::any_of(trace.begin(), trace.end(), [](const std::string& l) {
      return l.find("flood refused: the terms are not accepted") != std::string::npos;
    })) << "the refusal is traced";
    EXPECT_FALSE(line.router_fifo.is_set());
  }
}

}  // namespace
}  // namespace lineest

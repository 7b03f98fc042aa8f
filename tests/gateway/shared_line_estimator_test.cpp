// The estimator builds the shared-line monitor for a path with a dp TTL: its
// verdict reaches the Sample ("shared", "housemate_shared", "lan_shared") and its
// verdict line reaches the trace without the clock. Probes are scripted; the
// monitor runs on a clock that jumps ahead at each of its waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "lineest/estimator/real_estimator.h"
#include "lineest/gateway/shared_line_monitor.h"
#include "lineest/os/clock.h"
#include "tests/support/temp_dir.h"

namespace lineest {
namespace {

using namespace std::chrono_literals;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// Real wall time plus every wait of the monitor, taken at once.
class JumpingClock final : public MonitorClock {
 public:
  std::int64_t unix_ms() override { return unix_time_ms() + skipped_ms_.load(); }
  double steady_s() override { return steady_now_s() + static_cast<double>(skipped_ms_.load()) / 1000.0; }
  void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double seconds,
            const std::function<bool()>& stop) override {
    skipped_ms_ += static_cast<std::int64_t>(seconds * 1000.0);
    cv.wait_for(lock, 1ms, stop);
  }

 private:
  std::atomic<std::int64_t> skipped_ms_{0};
};

TEST(SharedLineEstimator, VerdictReachesTheSampleAndTheTrace) {
  TempDir dir;
  ScopedEnv env("TEQO_CONFIG_DIR", dir.path().c_str());
  std::atomic<double> rtt_ms{12.0};
  std::atomic<int> monitor_probes{0};
  EstimatorDeps d;
  d.read_counters = [](int) {
    IfCounters c;
    c.ok = true;
    return c;
  };
  d.paced_poll = [](int, double, double) { return PacedPoll{}; };
  d.echo = [](const std::string&, int, int, int) -> std::optional<double> { return std::nullopt; };
  d.udp_probe = [&](const std::string& to, int ttl, int, double timeout_s) -> std::optional<double> {
    EXPECT_EQ(to, "198.18.0.50");
    EXPECT_EQ(ttl, 3);
    if (timeout_s == 1.0) ++monitor_probes;
    return rtt_ms.load();
  };
  d.choose_interface = [] { return 7; };
  d.identify = [](int) { return LineIdentity{"aa:bb:cc:00:00:07", "11:22:33:44:55:66", "198.18.0.1", 7}; };
  d.link_max_Bps = [](int) { return 125e6; };
  d.skip_hop_search = true;
  d.adjust_path_facts = [](MainLoopArgs& a) { a.dp_ttl = 3; };
  d.monitor_clock = std::make_shared<JumpingClock>();
  Config cfg;
  cfg.sat_probe_host = "198.18.0.50";  // a scripted path: nothing is sent

  std::mutex m;
  std::condition_variable cv;
  Sample last;
  std::vector<std::string> lines;
  EstimatorCallbacks cb;
  cb.on_sample = [&](const Sample& s) {
    std::lock_guard g(m);
    last = s;
    cv.notify_all();
  };
  cb.on_log = [&](const std::string& l) {
    std::lock_guard g(m);
    lines.push_back(l);
    cv.notify_all();
  };
  RealEstimator est(cfg, d);
  est.start(cb);
  // The baseline burst of 20 probes, then the line turns busy.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (monitor_probes.load() < 20 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_GE(monitor_probes.load(), 20);
  {
    std::unique_lock g(m);
    EXPECT_FALSE(last.shared);
  }
  rtt_ms = 40.0;
  bool shared = false;
  {
    std::unique_lock g(m);
    shared = cv.wait_for(g, 5s, [&] { return last.shared; });
  }
  est.stop();
  std::lock_guard g(m);
  ASSERT_TRUE(shared);
  EXPECT_TRUE(last.housemate_shared);
  EXPECT_FALSE(last.lan_shared);
  bool traced = false;
  for (const auto& l : lines) {
    traced |= l.find("line shared: uplink (housemate uploading) — data-path RTT 40 ms vs idle 12 ms") != std::string::npos &&
              l.find("  line shared") == std::string::npos;  // the clock and its blanks are dropped
  }
  EXPECT_TRUE(traced);
}

}  // namespace
}  // namespace lineest

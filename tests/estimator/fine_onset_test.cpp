// The main loop's two sampling steps against one scripted line: a single
// packet of chatter half a second before a download. The standard 0.1 s step
// measures the quiet on its 0.1 s grid; the fast onset step reads the silence
// before the burst's first tick from the fine ring and puts the ring's samples
// around that tick in front of the capture.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "lineest/base/manual_clock.h"
#include "lineest/estimator/real_estimator.h"
#include "tests/support/temp_dir.h"

namespace lineest {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

constexpr double kChatterAt_s = 2.0;  // after the first counter read
constexpr double kBurstAt_s = 2.5;
constexpr double kBurst_Bps = 5e6;    // 40 Mbit/s, above the 8 Mbit/s trigger

struct ScriptedLine {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::mutex m;
  std::int64_t t0_ns = -1;
  IfCounters read() {
    std::lock_guard lock(m);
    const std::int64_t now = clock->monotonic_ns();
    if (t0_ns < 0) t0_ns = now;
    const double t = static_cast<double>(now - t0_ns) / 1e9;
    double rx = t >= kChatterAt_s ? 1500 : 0;
    if (t >= kBurstAt_s) rx += (t - kBurstAt_s) * kBurst_Bps;
    IfCounters c;
    c.in_octets = static_cast<std::uint32_t>(rx);
    c.in_pkts = static_cast<std::uint32_t>(rx / 1500);
    c.ok = true;
    return c;
  }
};

nlohmann::json first_epoch_record(bool fine_onset) {
  TempDir dir;
  const std::string records = dir.path() + "/epochs";
  std::filesystem::create_directories(records);
  ScopedEnv config_dir{"TEQO_CONFIG_DIR", dir.path().c_str()};
  ScopedEnv record_dir{"TEQO_EPOCH_RECORD_DIR", records.c_str()};
  ScriptedLine line;
  Config config;
  config.sat_probe_host = "198.18.0.1";  // never used: no hop search, probes are fakes
  config.burst = 0.3;
  config.cooldown = 0.2;
  config.fine_onset = fine_onset;
  config.fine_onset_given = true;
  EstimatorDeps d;
  d.clock = line.clock;
  d.read_counters = [&line](int) { return line.read(); };
  d.paced_poll = [&line](int, double duration_s, double) {
    line.clock->sleep_for(duration_s);
    return PacedPoll{};
  };
  d.echo = [](const std::string&, int, int, int) -> std::optional<double> { return std::nullopt; };
  d.udp_probe = [](const std::string&, int, int, double) -> std::optional<double> { return std::nullopt; };
  d.choose_interface = [] { return 7; };
  d.identify = [](int) { return LineIdentity{"aa:bb:cc:00:00:07", "11:22:33:44:55:66", "198.18.0.1", 7}; };
  d.link_max_Bps = [](int) { return 125e6; };
  d.skip_hop_search = true;
  d.veltrac_install = VeltracInstall{"", "", "veltracs.service", {}};
  RealEstimator est(config, d);
  est.start({});
  const auto recorded = [&] {
    return std::filesystem::exists(records) && !std::filesystem::is_empty(records);
  };
  EXPECT_TRUE(line.clock->run_until(recorded, 10.0));
  est.stop();
  for (const auto& f : std::filesystem::directory_iterator(records)) {
    std::ifstream in(f.path());
    return nlohmann::json::parse(in);
  }
  return {};
}

TEST(FineOnset, TheSettingChangesTheOnsetGapAndThePreroll) {
  const nlohmann::json fine = first_epoch_record(true);
  ASSERT_TRUE(fine.contains("loop")) << fine.dump();
  // The silence before the burst's first tick: back to the chatter packet (one
  // 50 Hz sample of slack each side).
  EXPECT_NEAR(fine["loop"]["pre_idle_gap_us"].get<double>(), 0.5e6, 0.021e6) << fine["loop"].dump();
  EXPECT_EQ(fine["loop"]["pre_idle_dir"].get<int>(), 1);
  EXPECT_GT(fine["loop"]["preroll"].get<std::int64_t>(), 0);

  const nlohmann::json standard = first_epoch_record(false);
  ASSERT_TRUE(standard.contains("loop")) << standard.dump();
  // The 0.1 s step sees the same quiet on its own grid, and no pre-roll.
  EXPECT_NEAR(standard["loop"]["pre_idle_gap_us"].get<double>(), 0.45e6, 0.11e6) << standard["loop"].dump();
  EXPECT_EQ(standard["loop"]["preroll"].get<std::int64_t>(), 0);
}

}  // namespace
}  // namespace lineest

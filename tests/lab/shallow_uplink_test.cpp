// Uploads on a shallow uplink in the line lab (the shallow-10up profile: 10
// Mbit/s up through a 16 kB bucket and an 80 ms queue, 40 down, no added
// delay): every upload overflows the queue (its slow start, and its window's
// growth after), resending from a few to a dozen per cent of its segments,
// while the line keeps delivering its rate. The queue that stood held the
// sender, so the first upload reads the uplink, and no upload after it shows a
// value far from it. Values are read as the widget shows them (the driver's
// telemetry: the line and "latest", kbit/s).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/lab/driver_support.h"
#include "tests/lab/lab_support.h"
#include "tests/support/temp_dir.h"

namespace lineest::lab {
namespace {

using namespace std::chrono_literals;
using testing_support::ScopedEnv;
using testing_support::TempDir;

constexpr double kDownMbit = 40;  // the profile's line
constexpr double kUpMbit = 10;
constexpr int kUploads = 3;
constexpr auto kIdleBetween = 6s;  // the epoch's hold after its transfer ends, and its decision
// The first upload's value against the shaped rate (the program reads the
// line in wire bytes, as the shaper counts them), and every value after it.
constexpr double kFirstTolerance = 0.05;
constexpr double kLaterTolerance = 0.10;

CommandResult traffic(const std::string& plan) {
  return run_command({std::string(TEQO_SOURCE_DIR) + "/tools/lab/traffic.sh", plan}, 60s);
}

struct Shown {
  double t_s;
  const char* what;  // "line" or "latest"
  double mbit;
};

// The upload values the telemetry showed, each time one changed.
std::vector<Shown> shown_upload_values(const std::string& telemetry) {
  std::vector<Shown> out;
  const std::regex stamp("\"timestamp\":([0-9]+)");
  const std::regex line("\"max_tx\":([0-9.eE+-]+)");
  const std::regex latest("\"tx_cand\":([0-9.eE+-]+)");
  double last_line = 0, last_latest = 0;
  std::istringstream in(telemetry);
  std::string l;
  std::smatch m;
  while (std::getline(in, l)) {
    if (l.find("\"type\":\"telemetry\"") == std::string::npos || !std::regex_search(l, m, stamp)) continue;
    const double t = std::stod(m[1]) / 1000.0;
    for (auto [re, what, last] : {std::tuple{&line, "line", &last_line}, std::tuple{&latest, "latest", &last_latest}}) {
      if (!std::regex_search(l, m, *re)) continue;
      const double kbit = std::stod(m[1]);
      if (kbit > 0 && kbit != *last) out.push_back({t, what, kbit / 1000.0});
      *last = kbit;
    }
  }
  return out;
}

class ShallowUplinkLabTest : public DriverLabTest<ShallowUplinkLabTest> {
 public:
  static LabParams lab_params() {
    LabParams p;
    p.profile = "shallow-10up";
    return p;
  }
};

TEST_F(ShallowUplinkLabTest, AnOverflowingQueueHoldsTheSenderFromTheFirstUpload) {
  TempDir dir;
  ScopedEnv config("TEQO_CONFIG_DIR", dir.path().c_str());
  // The rx line is known: a whole upload reads the uplink.
  ASSERT_TRUE(seed_lab_seat([](SeatRecord& seat) { commit_rx(seat, kDownMbit * 125000); }));
  CommandResult run;
  std::thread driver([&] { run = run_in("client", lab_driver_args("100"), 130s); });
  wait_for_trace(dir.path(), "shared-line monitor: started");
  std::this_thread::sleep_for(1s);
  const auto unix_now_s = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  const double first_start_s = unix_now_s();
  double second_start_s = 0;
  for (int i = 0; i < kUploads; ++i) {
    if (i == 1) second_start_s = unix_now_s();
    const CommandResult up = traffic("bulk-up:6");
    EXPECT_TRUE(up.ok()) << up.err;
    std::this_thread::sleep_for(kIdleBetween);
  }
  stop_driver(dir.path());
  driver.join();
  ASSERT_TRUE(run.ok()) << run.err;

  const auto lines = trace_lines(run.err);
  for (const std::string& l : lines)
    if (l.find("(tx/upload)") != std::string::npos) std::printf("  %s\n", l.c_str());
  std::vector<Shown> values;
  for (const Shown& s : shown_upload_values(run.out))
    if (s.t_s >= first_start_s) values.push_back(s);
  for (const Shown& s : values)
    std::printf("  +%.1f s %s %.2f Mbit/s (%+.1f %%)\n", s.t_s - first_start_s, s.what, s.mbit,
                100.0 * (s.mbit / kUpMbit - 1.0));
  ASSERT_FALSE(values.empty()) << "no upload value shown\n" << run.err;
  // The first upload's own value, shown before the second began: the line it met.
  EXPECT_LT(values.front().t_s, second_start_s) << run.err;
  EXPECT_NEAR(values.front().mbit, kUpMbit, kUpMbit * kFirstTolerance) << run.err;
  for (const Shown& s : values)
    EXPECT_NEAR(s.mbit, kUpMbit, kUpMbit * kLaterTolerance)
        << s.what << " at +" << s.t_s - first_start_s << " s\n" << run.err;
  // No upload of this line is a lossy path's.
  EXPECT_FALSE(any_line_has(lines, "a lossy path, not a line holding the sender")) << run.err;
}

}  // namespace
}  // namespace lineest::lab

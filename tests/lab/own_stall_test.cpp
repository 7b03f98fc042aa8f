// What does not belong to a transfer leaves the line readable, in the line lab.
// - Another program's time-outs: on cable 50/10 Mbit/s, a program on the
//   client tries a server that never answers (traffic.sh dead-server: one
//   connection attempt every 5 s, its SYN timing out meanwhile) from before
//   the first transfer to the end; a fresh driver sees one download, then one
//   upload. Each direction shows its line from its first transfer on, within
//   5 % of the shaped rate, and no epoch is discarded.
// - A boost line's dry bucket: on 48/9 Mbit/s whose download shaper lets a
//   3 MB bucket out at 72 Mbit/s, the bucket running dry mid-download drops
//   a burst of the download's packets (and TCP may time out once). Over three
//   downloads the download line is shown within 5 % of the sustained 48
//   Mbit/s, none is discarded, and no value is measured above that band (the
//   peak is the bucket's, not the line's).
// Values are the driver's telemetry (max_rx / max_tx, kbit/s) from 5 s after
// a direction's first transfer ended (its own reading has been decided then).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/lab/driver_support.h"
#include "tests/lab/lab_support.h"
#include "tests/support/temp_dir.h"

namespace lineest::lab {
namespace {

using namespace std::chrono_literals;
using testing_support::ScopedEnv;
using testing_support::TempDir;

constexpr double kTolerance = 0.05;      // of the shaped rate
constexpr double kSettle_ms = 5000;      // a transfer's own reading is decided within this after its end
constexpr double kKbitPerMbit = 1000;
constexpr auto kIdleBetween = 10s;       // longer than an epoch's hold after its transfer ended

// tools/lab/traffic.sh with a plan, in this test's lab.
CommandResult traffic(const std::string& plan, std::chrono::seconds limit = 90s) {
  return run_command({std::string(TEQO_SOURCE_DIR) + "/tools/lab/traffic.sh", plan}, limit);
}

std::int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// TcpExt TCPTimeouts of the client's namespace.
long client_tcp_timeouts() {
  const CommandResult r = run_in("client", {"cat", "/proc/net/netstat"});
  std::istringstream in(r.out);
  std::string head, values;
  while (std::getline(in, head) && std::getline(in, values)) {
    if (head.rfind("TcpExt:", 0) != 0) continue;
    std::istringstream h(head), v(values);
    std::string name, value;
    while (h >> name && v >> value)
      if (name == "TCPTimeouts") return std::stol(value);
  }
  return -1;
}

struct Shown {
  std::int64_t t_ms = 0;
  double kbit = 0;
  bool measured = false;  // not a ballpark
};

// What the telemetry showed for one direction ("rx" or "tx"), in order.
std::vector<Shown> shown(const std::string& out, const std::string& dir) {
  std::vector<Shown> all;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || j.value("type", "") != "telemetry" || !j.contains("timestamp")) continue;
    const double v = j.value("max_" + dir, 0.0);
    if (v > 0) all.push_back({j["timestamp"].get<std::int64_t>(), v, !j.value("max_" + dir + "_ballpark", false)});
  }
  return all;
}

// Every value shown from settled_ms on lies within kTolerance of the line,
// and one was shown.
void expect_line_from(const std::vector<Shown>& values, std::int64_t settled_ms, double line_mbit,
                      const std::string& trace) {
  const double line_kbit = line_mbit * kKbitPerMbit;
  int after = 0;
  double low = 0, high = 0;
  for (const Shown& s : values) {
    if (s.t_ms < settled_ms) continue;
    low = after == 0 ? s.kbit : std::min(low, s.kbit);
    high = after == 0 ? s.kbit : std::max(high, s.kbit);
    ++after;
    EXPECT_NEAR(s.kbit, line_kbit, kTolerance * line_kbit) << "shown " << s.t_ms - settled_ms << " ms in";
  }
  EXPECT_GT(after, 0) << "nothing shown\n" << trace;
  std::printf("shown %.2f-%.2f Mbit/s (line %.0f) in %d telemetry messages\n", low / kKbitPerMbit,
              high / kKbitPerMbit, line_mbit, after);
}

// The trace lines that name a discarded epoch.
std::vector<std::string> discards(const std::string& trace) {
  std::vector<std::string> out;
  std::istringstream in(trace);
  std::string line;
  while (std::getline(in, line))
    if (line.find("epoch discarded, no reading") != std::string::npos) out.push_back(line);
  return out;
}

class BackgroundTimeoutsLabTest : public DriverLabTest<BackgroundTimeoutsLabTest> {
 public:
  static LabParams lab_params() {
    LabParams p;
    p.profile = "cable-50-10";
    return p;
  }
};

TEST_F(BackgroundTimeoutsLabTest, AnotherProgramsTimeOutsLeaveEachDirectionItsLine) {
  constexpr double kDownMbit = 50, kUpMbit = 10;
  TempDir dir;
  ScopedEnv config("TEQO_CONFIG_DIR", dir.path().c_str());
  CommandResult run;
  std::thread driver([&] { run = run_in("client", lab_driver_args("150", {"--backoff-max-secs", "0"}), 170s); });
  ASSERT_TRUE(wait_for_trace(dir.path(), "shared-line monitor: started", 60s));
  const long timeouts_before = client_tcp_timeouts();
  auto dead = std::async(std::launch::async, [] { return traffic("dead-server:60"); });
  std::this_thread::sleep_for(6s);  // the first attempts time out before any transfer
  const CommandResult down = traffic("bulk-down:6");
  const std::int64_t down_end_ms = unix_ms();
  std::this_thread::sleep_for(kIdleBetween);
  const CommandResult up = traffic("bulk-up:6");
  const std::int64_t up_end_ms = unix_ms();
  std::this_thread::sleep_for(kIdleBetween);
  const CommandResult dead_run = dead.get();
  const long timeouts_after = client_tcp_timeouts();
  stop_driver(dir.path());
  driver.join();
  EXPECT_TRUE(down.ok()) << down.err;
  EXPECT_TRUE(up.ok()) << up.err;
  EXPECT_TRUE(dead_run.ok()) << dead_run.err;
  // Connection attempts began about every 5 s, each timing out twice.
  EXPECT_GE(timeouts_after - timeouts_before, 10) << "the dead server's attempts did not time out";

  const std::string trace = read_trace(dir.path());
  for (const std::string& l : discards(trace)) ADD_FAILURE() << l;
  {
    SCOPED_TRACE("download");
    expect_line_from(shown(run.out, "rx"), down_end_ms + kSettle_ms, kDownMbit, trace);
  }
  {
    SCOPED_TRACE("upload");
    expect_line_from(shown(run.out, "tx"), up_end_ms + kSettle_ms, kUpMbit, trace);
  }
}

class BoostBucketLabTest : public DriverLabTest<BoostBucketLabTest> {
 public:
  static LabParams lab_params() {
    LabParams p;
    p.profile = "boost-down-48-9";
    return p;
  }
};

TEST_F(BoostBucketLabTest, DownloadsReadTheSustainedRateThroughTheDryBucket) {
  constexpr double kDownMbit = 48;
  constexpr int kDownloads = 3;
  TempDir dir;
  ScopedEnv config("TEQO_CONFIG_DIR", dir.path().c_str());
  CommandResult run;
  std::thread driver([&] { run = run_in("client", lab_driver_args("150", {"--backoff-max-secs", "0"}), 170s); });
  ASSERT_TRUE(wait_for_trace(dir.path(), "shared-line monitor: started", 60s));
  std::int64_t first_end_ms = 0;
  for (int i = 0; i < kDownloads; ++i) {
    const CommandResult down = traffic("bulk-down:6");  // the bucket refills in 0.5 s of idle
    EXPECT_TRUE(down.ok()) << down.err;
    if (i == 0) first_end_ms = unix_ms();
    std::this_thread::sleep_for(kIdleBetween);
  }
  stop_driver(dir.path());
  driver.join();

  const std::string trace = read_trace(dir.path());
  for (const std::string& l : discards(trace)) ADD_FAILURE() << l;
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);)
    if (line.find("(rx/download)") != std::string::npos) std::printf("  %s\n", line.c_str());
  const std::vector<Shown> rx = shown(run.out, "rx");
  expect_line_from(rx, first_end_ms + kSettle_ms, kDownMbit, trace);
  int above = 0;
  for (const Shown& s : rx) above += s.measured && s.kbit > (1 + kTolerance) * kDownMbit * kKbitPerMbit ? 1 : 0;
  EXPECT_EQ(above, 0) << "telemetry messages with a download line measured above the line's band";
}

}  // namespace
}  // namespace lineest::lab

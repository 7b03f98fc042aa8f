// Uploads whose path failed them give no reading, in the line lab (cable
// 50/10 Mbit/s): one driver run sees a plain upload, then an upload whose
// default route is lost 2 s in for 2 s (the part after the capture closed,
// and what TCP sends once the route is back), then an upload whose gateway
// goes silent 2 s in for 6 s (nftables drops everything on the router's LAN
// side: link and route stay up, TCP times out). The plain upload gives its
// reading; the other two give none ("epoch discarded, no reading: ..."), and
// no "tx: >=", "tx confident" or "tx SATURATED" comes from them. The captures
// last 1 s, so both failures come after the first capture closed, while its
// transfer runs on.
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lineest/store/line_store.h"
#include "tests/lab/driver_support.h"
#include "tests/lab/lab_support.h"
#include "tests/support/temp_dir.h"

namespace lineest::lab {
namespace {

using namespace std::chrono_literals;
using testing_support::ScopedEnv;
using testing_support::TempDir;

constexpr double kDownMbit = 50;      // the cable-50-10 profile's line
constexpr const char* kUploadPort = "5203";  // lab.sh serve's upload server (traffic.sh's bulk-up)
constexpr auto kIdleBetween = 12s;   // longer than an epoch's hold after its transfer ended
constexpr int kSilentAt_s = 2;
constexpr int kSilent_s = 6;

// Seconds of the local day, as the trace stamps its lines ("[HH:MM:SS]").
int local_day_s(std::chrono::system_clock::time_point t) {
  const time_t tt = std::chrono::system_clock::to_time_t(t);
  tm local{};
  localtime_r(&tt, &local);
  return local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
}

int stamp_day_s(const std::string& line) {
  int h = 0, m = 0, s = 0;
  if (std::sscanf(line.c_str(), "[%d:%d:%d]", &h, &m, &s) != 3) return -1;
  return h * 3600 + m * 60 + s;
}

// tools/lab/traffic.sh with a plan, in this test's lab.
CommandResult traffic(const std::string& plan) {
  return run_command({std::string(TEQO_SOURCE_DIR) + "/tools/lab/traffic.sh", plan}, 90s);
}

// The router answers nobody on its LAN side while it lives: every frame in and
// out of lan0 is dropped (its link and the client's route stay up).
class SilentGateway {
 public:
  SilentGateway() {
    ok_ = run_in("router", {"nft", "add", "table", "netdev", kTable}).ok();
    for (const char* hook : {"ingress", "egress"}) {
      ok_ = ok_ && run_in("router", {"nft", "add", "chain", "netdev", kTable, hook,
                                     std::string("{ type filter hook ") + hook +
                                         " device \"lan0\" priority 0 ; policy drop ; }"})
                       .ok();
    }
  }
  ~SilentGateway() { run_in("router", {"nft", "delete", "table", "netdev", kTable}); }
  SilentGateway(const SilentGateway&) = delete;
  SilentGateway& operator=(const SilentGateway&) = delete;
  bool ok() const { return ok_; }

 private:
  static constexpr const char* kTable = "tqlx_silent_gw";
  bool ok_ = false;
};

// Waits until the client's upload to the upload server flows (iperf3 holds its
// control and its data connection).
bool upload_flowing(std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    const CommandResult ss =
        run_in("client", {"ss", "-Htn", "state", "established", std::string("( dport = :") + kUploadPort + " )"});
    std::size_t rows = 0;
    for (const char ch : ss.out) rows += ch == '\n' ? 1 : 0;
    if (rows >= 2) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

class DisturbedUploadLabTest : public DriverLabTest<DisturbedUploadLabTest> {
 public:
  static LabParams lab_params() {
    LabParams p;
    p.profile = "cable-50-10";
    return p;
  }
};

TEST_F(DisturbedUploadLabTest, UploadsWhosePathFailedThemGiveNoReading) {
  TempDir dir;
  ScopedEnv config("TEQO_CONFIG_DIR", dir.path().c_str());
  // The rx line is known: a whole upload reads the uplink.
  ASSERT_TRUE(seed_lab_seat([](SeatRecord& seat) { commit_rx(seat, kDownMbit * 125000); }));
  const std::vector<std::string> args =
      lab_driver_args("200", {"--burst", "1", "--cooldown", "0.5", "--trigger-mbit", "2", "--hwm",
                              "--backoff-max-secs", "0"});
  CommandResult run;
  std::thread driver([&] { run = run_in("client", args, 230s); });
  wait_for_trace(dir.path(), "shared-line monitor: started");
  std::this_thread::sleep_for(1s);

  using SysClock = std::chrono::system_clock;
  const auto plain_at = SysClock::now();
  const CommandResult plain = traffic("bulk-up:6");
  std::this_thread::sleep_for(kIdleBetween);
  const auto route_at = SysClock::now();
  const CommandResult route = traffic("bulk-up:8+route-loss:4:2");
  std::this_thread::sleep_for(kIdleBetween);
  const auto silent_at = SysClock::now();
  auto upload = std::async(std::launch::async, [] { return traffic("bulk-up:10"); });
  bool silenced = false;
  if (upload_flowing(20s)) {
    std::this_thread::sleep_for(std::chrono::seconds(kSilentAt_s));
    SilentGateway silent;
    silenced = silent.ok();
    std::this_thread::sleep_for(std::chrono::seconds(kSilent_s));
  }
  const CommandResult silent_upload = upload.get();
  std::this_thread::sleep_for(kIdleBetween);
  stop_driver(dir.path());
  driver.join();
  EXPECT_TRUE(plain.ok()) << plain.err;
  EXPECT_TRUE(route.ok()) << route.err;
  EXPECT_NE(route.out.find("route-lost"), std::string::npos) << route.out;
  ASSERT_TRUE(silenced) << "the gateway was never silenced";
  EXPECT_TRUE(silent_upload.ok()) << silent_upload.err;

  // Each trace line goes to the upload whose time it was logged in (an epoch
  // is decided within a few seconds of its transfer's end; the next upload
  // begins 12 s later).
  const std::string trace = read_trace(dir.path());
  struct Window {
    const char* name;
    int from_s;
    std::vector<std::string> lines;
  };
  Window windows[] = {{"plain", local_day_s(plain_at), {}},
                      {"route lost", local_day_s(route_at), {}},
                      {"gateway silent", local_day_s(silent_at), {}}};
  {
    std::istringstream in(trace);
    std::string line;
    while (std::getline(in, line)) {
      const int t = stamp_day_s(line);
      for (auto it = std::rbegin(windows); it != std::rend(windows); ++it) {
        if (t >= it->from_s) {
          it->lines.push_back(line);
          break;
        }
      }
    }
  }
  const auto readings = [](const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& l : lines)
      for (const char* r : {"tx: >= ", "tx confident", "tx SATURATED"})
        if (l.find(r) != std::string::npos) {
          out.push_back(l);
          break;
        }
    return out;
  };
  const auto discarded = [](const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& l : lines)
      if (l.find("(tx/upload)") != std::string::npos && l.find("epoch discarded, no reading: ") != std::string::npos)
        out.push_back(l);
    return out;
  };
  for (const Window& w : windows) {
    std::printf("%s upload:\n", w.name);
    for (const std::string& l : w.lines)
      if (l.find("(tx/upload)") != std::string::npos) std::printf("  %s\n", l.c_str());
  }
  EXPECT_FALSE(readings(windows[0].lines).empty()) << "the plain upload gave no reading\n" << trace;
  for (const Window& w : {windows[1], windows[2]}) {
    SCOPED_TRACE(w.name);
    EXPECT_TRUE(readings(w.lines).empty()) << readings(w.lines).front();
    EXPECT_FALSE(discarded(w.lines).empty()) << trace;
  }
}

}  // namespace
}  // namespace lineest::lab

// The remembered line in the line lab: a store file that knows the client's seat
// (its veth behind the home router) makes the console driver show the committed
// value at once, in its first telemetry message, on every start.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "lineest/estimator/real_estimator.h"
#include "lineest/store/files.h"
#include "lineest/store/line_store.h"
#include "tests/lab/driver_support.h"
#include "tests/lab/lab_support.h"
#include "tests/support/temp_dir.h"

namespace lineest::lab {
namespace {

using namespace std::chrono_literals;
using testing_support::ScopedEnv;
using testing_support::TempDir;

constexpr double kRemembered_Bps = 11875000;  // 95 Mbit/s
constexpr double kRememberedKbit = 95000;

std::optional<nlohmann::json> first_telemetry(const std::string& out) {
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.value("type", "") == "telemetry") return j;
  }
  return std::nullopt;
}

class RememberedLineLabTest : public DriverLabTest<RememberedLineLabTest> {
 public:
  static LabParams lab_params() { return {}; }
};

TEST_F(RememberedLineLabTest, DriverShowsTheRememberedLineAtOnceOnEachStart) {
  TempDir dir;
  ScopedEnv config("TEQO_CONFIG_DIR", dir.path().c_str());
  ASSERT_TRUE(seed_lab_seat([](SeatRecord& seat) { commit_rx(seat, kRemembered_Bps); }));
  for (int start = 0; start < 2; ++start) {
    const CommandResult r = run_in("client",
                                   {driver_path(), "--driver-seconds", "2.5", "--sat-probe-host", lab_addr("server"),
                                    "--flood-host", lab_addr("sink")},
                                   30s);
    ASSERT_TRUE(r.ok()) << r.err;
    EXPECT_NE(r.err.find("rx restored line 95 Mbit/s (0d ago measured) [committed]"), std::string::npos)
        << "start " << start << ": " << r.err;
    const auto first = first_telemetry(r.out);
    ASSERT_TRUE(first) << r.out;
    EXPECT_EQ((*first)["max_rx"].get<double>(), kRememberedKbit) << "start " << start;
    EXPECT_FALSE((*first)["max_rx_ballpark"].get<bool>());
  }
  // The file still knows the seat after both runs.
  const LineStore after = LineStore::load(dir.file("linespeed_fp.json"));
  EXPECT_EQ(after.seat.at(lab_seat_key()).rx_committed.bps, kRemembered_Bps);
}

TEST_F(RememberedLineLabTest, PathFlagsAndProbeDirectionFromTheClient) {
  TempDir dir;
  ScopedEnv config_dir("TEQO_CONFIG_DIR", dir.path().c_str());
  Config config;
  config.sat_probe_host = lab_addr("server");
  ScopedNetns in_client("client");
  ASSERT_TRUE(in_client.ok()) << in_client.error();
  RealEstimator est{config};
  const LineIdentity id = identify_line(0);
  // The survey walks the server and the isp (TEQO_PATH_PROBE_TARGETS): the
  // router answers echoes at TTL 1 on the way to the server.
  EXPECT_EQ(est.log_path_flags({2}, id, id.gateway_ip), lab_addr("server"));
  const auto trace = est.readTrace(10);
  bool flags = false;
  for (const std::string& l : trace) {
    if (l.find("path flags: cgn=no vpn_shim=no") != std::string::npos) flags = true;
    EXPECT_EQ(l.find("probe direction:"), std::string::npos) << l;  // nothing collapsed
  }
  EXPECT_TRUE(flags);
  // A second survey with the same flags writes no second line.
  est.log_path_flags({2}, id, id.gateway_ip);
  int lines = 0;
  for (const std::string& l : est.readTrace(10)) lines += l.find("path flags:") != std::string::npos;
  EXPECT_EQ(lines, 1);
}

}  // namespace
}  // namespace lineest::lab

// The console driver in the line lab with a stand-in shaper tool at the fixed
// install path (a folder bound over /opt in a private mount namespace): the
// estimator traces the shaper's status and speed lines at start and shows the
// state in its adapter view; without the tool it says "not installed" once.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/lab/driver_support.h"
#include "tests/lab/lab_support.h"
#include "tests/support/temp_dir.h"

namespace lineest::lab {
namespace {

using namespace std::chrono_literals;

nlohmann::json adapter_info_of(const std::string& out) {
  std::istringstream in(out);
  std::string line;
  nlohmann::json last;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.value("type", "") == "adapter-info") last = std::move(j);
  }
  return last;
}

class ShaperLabTest : public DriverLabTest<ShaperLabTest> {
 public:
  static LabParams lab_params() { return {}; }

 protected:
  // The driver for 2 s in the client, with `opt` bound over /opt.
  CommandResult run_driver(const std::string& opt) {
    return run_in("client",
                  {"/usr/bin/unshare", "-m", "/bin/sh", "-c", "mount --bind \"$0\" /opt && exec \"$@\"", opt,
                   driver_path(), "--driver-seconds", "2", "--sat-probe-host", lab_addr("server"), "--flood-host",
                   lab_addr("sink")},
                  60s);
  }
};

TEST_F(ShaperLabTest, EstimatorTracesAndShowsTheShaper) {
  testing_support::TempDir opt;
  const std::string bin = opt.path() + "/veltrac/bin";
  std::filesystem::create_directories(bin);
  {
    std::ofstream tool(bin + "/vtc");
    tool << "#!/bin/sh\ncase \"$1\" in\n  gset) echo 'shape = 1' ;;\n"
            "  speed) echo 'maxrx=12.5m maxtxacked=2.5M maxtxraw=3m mindelay=8400' ;;\nesac\n";
  }
  std::filesystem::permissions(bin + "/vtc", std::filesystem::perms::owner_all);
  const CommandResult r = run_driver(opt.path());
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_NE(r.err.find("detected"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(", traffic shaping ON - measured rates reflect the shaper, not the raw line"),
            std::string::npos) << r.err;
  EXPECT_NE(r.err.find("veltrac stats: maxrx=12.5m maxtxacked=2.5M maxtxraw=3m mindelay=8400"), std::string::npos);
  EXPECT_NE(r.err.find("veltrac labels (label only): max rx 100.0 / max tx-acked 20.0 / max tx-raw 24.0 Mbit/s, "
                       "minRTT 8.40 ms"),
            std::string::npos);
  const nlohmann::json info = adapter_info_of(r.out);
  ASSERT_FALSE(info.is_null()) << r.out;
  EXPECT_TRUE(info["teqo_present"].get<bool>());
  EXPECT_EQ(info["teqo_shape"].get<int>(), 1);
}

TEST_F(ShaperLabTest, WithoutTheToolItIsNotInstalled) {
  testing_support::TempDir empty_opt;
  const CommandResult r = run_driver(empty_opt.path());
  ASSERT_TRUE(r.ok()) << r.err;
  std::size_t lines = 0;
  for (std::size_t at = r.err.find("veltrac"); at != std::string::npos; at = r.err.find("veltrac", at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << r.err;
  EXPECT_NE(r.err.find("veltrac: not installed"), std::string::npos) << r.err;
  const nlohmann::json info = adapter_info_of(r.out);
  ASSERT_FALSE(info.is_null()) << r.out;
  EXPECT_FALSE(info["teqo_present"].get<bool>());
  EXPECT_EQ(info["teqo_shape"].get<int>(), -1);
}

}  // namespace
}  // namespace lineest::lab

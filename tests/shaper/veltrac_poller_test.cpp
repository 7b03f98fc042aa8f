#include "lineest/shaper/veltrac_poller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/veltrac_standin.h"

namespace lineest {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using testing_support::ManualWait;

const std::string kOnSuffix = " - measured rates reflect the shaper, not the raw line";

// Fields in order: installed, service running, version, build, shape, detail, tool path. Shape is
// 0 for off, 1 for on, -1 for unknown.
VeltracStatus installed(int shape, std::string version = "12.1") {
  return VeltracStatus{true, true, std::move(version), "205", shape, "", "/opt/veltrac/bin/vtc"};
}

TEST(VeltracPoller, EachChangeQueuesItsLine) {
  VeltracPoller p(VeltracInstall{}, [] { return VeltracStatus{}; });
  p.store_status(VeltracStatus{});
  p.store_status(VeltracStatus{});
  EXPECT_EQ(p.veltrac_take_log_lines(), Lines{"veltrac: not installed"}) << "the first status always has its line";
  EXPECT_EQ(p.veltrac_take_log_lines(), Lines{}) << "taken lines are gone";

  p.store_status(installed(0));
  // Detail and path take no part in the comparison, so this store queues nothing and the six
  // stores give five lines.
  VeltracStatus detail_only = installed(0);
  detail_only.detail = "other";
  detail_only.exe_path = "/elsewhere";
  p.store_status(detail_only);
  p.store_status(installed(1));
  p.store_status(installed(-1));
  // A new version gives a full detection line instead of a change line, although shape also moves
  // from -1 to 0.
  p.store_status(installed(0, "12.2"));
  p.store_status(VeltracStatus{});
  EXPECT_EQ(p.veltrac_take_log_lines(),
            (Lines{"veltrac: v12.1 build 205 detected, traffic shaping off",
                   "veltrac: traffic shaping now ON (was off)" + kOnSuffix,
                   "veltrac: traffic shaping now unknown (was ON)",
                   "veltrac: v12.2 build 205 detected, traffic shaping off",
                   "veltrac: not installed"}));
  EXPECT_EQ(p.status().shape, -1);
}

TEST(VeltracPoller, ThreadPollsAtThePeriodAndStopsCleanly) {
  std::atomic<int> queries{0};
  ManualWait wait;
  // The count is raised before it is read, so queries one and two report off and the third, run by
  // the second start, reports on.
  VeltracPoller p(VeltracInstall{}, [&] { ++queries; return installed(queries.load() >= 3 ? 1 : 0); }, wait.fn());
  p.stop();  // before start: returns at once
  p.start(0.5);
  EXPECT_EQ(queries, 1) << "start runs the first query itself";
  EXPECT_EQ(p.status().shape, 0);
  ASSERT_TRUE(wait.wait_for_first_wait());
  EXPECT_DOUBLE_EQ(wait.last_seconds, 1.0) << "periods below a second are raised to one";
  ASSERT_TRUE(wait.poll_once());
  EXPECT_EQ(queries, 2);
  p.start(60);  // one more query, no second thread
  EXPECT_EQ(queries, 3);
  ASSERT_TRUE(wait.poll_once());
  EXPECT_EQ(queries, 4);
  EXPECT_DOUBLE_EQ(wait.last_seconds, 60.0);
  p.stop();
  p.stop();
  EXPECT_EQ(p.veltrac_take_log_lines(),
            (Lines{"veltrac: v12.1 build 205 detected, traffic shaping off",
                   "veltrac: traffic shaping now ON (was off)" + kOnSuffix}));
  EXPECT_EQ(p.status().shape, 1) << "the last status stays after stop";
}

TEST(VeltracPoller, FollowsTheStandInTool) {
  testing_support::VeltracStandIn tool;
  ManualWait wait;
  VeltracPoller p(tool.install(), VeltracPoller::Query{}, wait.fn());
  p.start(60);
  EXPECT_EQ(p.veltrac_take_log_lines(), Lines{"veltrac: v12.1 build 205 detected, traffic shaping off"});
  tool.set_state(1);
  ASSERT_TRUE(wait.poll_once());
  EXPECT_EQ(p.veltrac_take_log_lines(), Lines{"veltrac: traffic shaping now ON (was off)" + kOnSuffix});
  EXPECT_EQ(p.status().shape, 1);
  // The new reply has no "shape =" line, so shape turns -1 and the reply itself becomes the
  // detail.
  tool.write_tool("echo 'vtc: driver not loaded'\n");
  ASSERT_TRUE(wait.poll_once());
  EXPECT_EQ(p.veltrac_take_log_lines(), Lines{"veltrac: traffic shaping now unknown (was ON)"});
  EXPECT_EQ(p.status().detail, "vtc: driver not loaded");
  p.stop();
}

}  // namespace
}  // namespace lineest

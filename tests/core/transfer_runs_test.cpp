// Transfer runs: when a direction's transfer began and when it ended, from the
// loop's counter reads and a capture's polls, and whether a capture's transfer
// still ran at its close.
#include "lineest/core/transfer_runs.h"

#include <gtest/gtest.h>

#include <cmath>

namespace lineest {
namespace {

constexpr double kTrigger_Bps = 250'000;  // 2 Mbit/s
constexpr double kUpload_Bps = 1'250'000;  // 10 Mbit/s

std::int64_t us(double s) { return static_cast<std::int64_t>(std::llround(s * 1e6)); }

// A capture's tx polls every ms from start_s to end_s at rate_Bps until stop_s (then nothing).
PollSeries polls(double start_s, double end_s, double stop_s, double rate_Bps) {
  PollSeries s;
  for (std::int64_t t = us(start_s) + 1000; t <= us(end_s); t += 1000) {
    if (t > us(stop_s)) break;
    s.t_us.push_back(t);
    s.octets.push_back(static_cast<std::int64_t>(rate_Bps / 1000));
    s.pkts.push_back(1);
    s.late.push_back(0);
  }
  return s;
}

TEST(CaptureTransferRunning, ItsDirectionAboveItsTriggerWithinTheLastTwoSeconds) {
  struct Row {
    const char* name;
    double stop_s;  // the upload's last poll (the capture runs 10.0 to 11.0 s)
    bool running;
  };
  const Row rows[] = {
      {"the upload runs through the capture", 99.0, true},
      {"it ended 0.5 s before the close: not 2 s of quiet yet", 10.5, true},
      {"nothing above the trigger", 10.0, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(capture_transfer_running(polls(10.0, 11.0, row.stop_s, kUpload_Bps), kTrigger_Bps, us(10.0), us(11.0)),
              row.running)
        << row.name;
  }
  // A 5 s capture whose upload ended 2.5 s before its close: over.
  EXPECT_FALSE(capture_transfer_running(polls(10.0, 15.0, 12.5, kUpload_Bps), kTrigger_Bps, us(10.0), us(15.0)));
  EXPECT_FALSE(capture_transfer_running(PollSeries{}, kTrigger_Bps, us(10.0), us(11.0))) << "a scripted empty capture";
  EXPECT_FALSE(capture_transfer_running(polls(10.0, 11.0, 99.0, kTrigger_Bps / 2), kTrigger_Bps, us(10.0), us(11.0)));
}

TEST(TransferRuns, AnUploadRunsFromItsFirstStepAboveTheTriggerUntilTwoSecondsBelowIt) {
  TransferRuns runs;
  runs.set_triggers(kTrigger_Bps, kTrigger_Bps);
  std::uint64_t tx = 0;
  double t = 0;
  const auto pass = [&](double rate_Bps) {
    t += 0.1;
    tx += static_cast<std::uint64_t>(rate_Bps * 0.1);
    runs.read(us(t), 0, tx);
  };
  pass(0);
  for (int i = 0; i < 10; ++i) pass(1000);  // background chatter
  EXPECT_FALSE(runs.run_start_us(1).has_value());
  for (int i = 0; i < 5; ++i) pass(kUpload_Bps);  // the upload begins at 1.1 s
  ASSERT_TRUE(runs.running(1));
  EXPECT_EQ(*runs.run_start_us(1), us(1.1));
  EXPECT_FALSE(runs.running(0));
  // The capture (1.6 s to 2.6 s) polls it; the read closing it only rebases.
  runs.add_capture(PollSeries{}, polls(1.6, 2.6, 99.0, kUpload_Bps), us(1.6), us(2.6));
  t = 2.6;
  tx += 10'000'000;  // what the capture saw: no step of its own
  runs.read(us(t), 0, tx);
  EXPECT_EQ(*runs.last_above_us(1), us(2.6));
  for (int i = 0; i < 10; ++i) pass(kUpload_Bps);  // on to 3.6 s
  for (int i = 0; i < 19; ++i) pass(0);  // the route is cut: TCP sends nothing
  EXPECT_TRUE(runs.running(1)) << "1.9 s below the trigger: not over";
  pass(0);
  EXPECT_FALSE(runs.running(1)) << "2 s below the trigger: over";
  EXPECT_EQ(*runs.run_start_us(1), us(1.1)) << "the ended run keeps its start";
  // The rest after the return is a run of its own.
  pass(kUpload_Bps);
  EXPECT_TRUE(runs.running(1));
  EXPECT_EQ(*runs.run_start_us(1), us(t - 0.1));
}

}  // namespace
}  // namespace lineest

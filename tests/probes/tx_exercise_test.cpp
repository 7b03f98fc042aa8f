#include "lineest/probes/tx_exercise.h"

#include <gtest/gtest.h>

namespace lineest {
namespace {

TEST(ToolOptions, ValuesAnywhereButLastFlagsAnywhereNonNumbersReadZero) {
  const ToolOptions o = parse_tool_options({"teqo_ledrix", "--flood-probe", "--host", "198.51.100.7", "--epochs",
                                            "x", "--flood-ttl", "64", "--verbose", "--burst-ttl"});
  EXPECT_TRUE(o.flood_probe);
  EXPECT_TRUE(o.verbose);
  EXPECT_EQ(o.host, "198.51.100.7");
  EXPECT_EQ(o.epochs, 0);
  EXPECT_EQ(o.flood_ttl, 64);
  EXPECT_EQ(o.burst_ttl, 0);  // the last argument has no value
  EXPECT_EQ(parse_number_list("100,160,,250"), (std::vector<double>{100, 160, 250}));
  EXPECT_TRUE(parse_number_list("").empty());
}

TEST(ToolBurst, AdaptsTheNextBurstToTheEpoch) {
  EXPECT_EQ(next_burst_bytes(EpochOutcome::no_queue, 65536, 4e6, 0, 40), 163840);
  EXPECT_EQ(next_burst_bytes(EpochOutcome::no_return, 65536, 4e6, 0, 40), 65536 * 1.6);
  EXPECT_EQ(next_burst_bytes(EpochOutcome::rate, 65536, 4e6, 20e6, 40), 100000);  // 40 ms of 20 Mbit/s
  EXPECT_EQ(next_burst_bytes(EpochOutcome::rate, 65536, 4e6, 1e6, 40), 65536);    // never below 64 KiB
  EXPECT_EQ(next_burst_bytes(EpochOutcome::no_queue, 3e6, 4e6, 0, 40), 4e6);      // never above the largest
}

TEST(ToolResult, MedianOfTheEpochsThatGaveARate) {
  EXPECT_EQ(tool_result_line({40e6, 50e6, 45e6}),
            "RESULT: tx line ~ 45 Mbit/s  (median of 3 epochs, range 40-50)\n");
  EXPECT_EQ(tool_result_line({}), "RESULT: no confident tx-line estimate\n");
}

TEST(ToolFlood, FullTtlOnlyToAPermittedSink) {
  EXPECT_TRUE(full_ttl_refusal(64, "198.51.100.7", true).empty());
  EXPECT_TRUE(full_ttl_refusal(31, "10.0.0.1", false).empty());  // expires before the host
  const std::string r = full_ttl_refusal(64, "10.0.0.1", false);
  EXPECT_EQ(r.rfind("REFUSED: a full-TTL flood (ttl=64 >= 32)", 0), 0u);
  EXPECT_NE(r.find("NOT a real host (10.0.0.1)"), std::string::npos);
  // The tool refuses before sending anything when the host is not permitted.
  testing::internal::CaptureStdout();
  const int code = tx_exercise_main({"x", "--flood-probe", "--flood-ttl", "64", "--burst-ttl", "2", "--host",
                                     "10.0.0.1"},
                                    [](const std::string&) { return false; });
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, 1);
  EXPECT_NE(out.find("REFUSED"), std::string::npos) << out;
}

}  // namespace
}  // namespace lineest

/*
 * Checks which reason a press reports when several could block it. Each row feeds one set of
 * inputs to press_block twice, as direction 0 for rx and 1 for tx.
 */
#include "lineest/sched/auto_burst_sched.h"

#include <gtest/gtest.h>

namespace lineest {
namespace {

TEST(PressBlock, FirstMatchingTestWins) {
  struct Case {
    const char* what;
    PressBlockInputs in;
    const char* rx;
    const char* tx;
  };
  // An empty token means the rx gate ran and blocks nothing; nullopt means it has not run and
  // reads as "calibration".
  const std::string open;
  const Case cases[] = {
      {"active beats everything", {"rx_timer", true, true, true, open}, "active", "active"},
      {"shared beats lan", {"", true, true, true, open}, "shared", "shared"},
      {"lan blocks both", {"", false, true, true, open}, "lan", "lan"},
      {"no te path blocks only tx", {"", false, false, false, open}, "", "no_te"},
      {"rx gate token blocks only rx", {"", false, false, true, std::string("bucket")}, "bucket", ""},
      {"rx gate not run yet", {"", false, false, true, std::nullopt}, "calibration", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(press_block(0, c.in), c.rx) << c.what;
    EXPECT_EQ(press_block(1, c.in), c.tx) << c.what;
  }
}

}  // namespace
}  // namespace lineest

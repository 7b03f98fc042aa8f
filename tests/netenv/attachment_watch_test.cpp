// The attachment watch: the measured link going away and coming back, one line
// each way and nothing while it stays as it is.
#include "lineest/netenv/attachment_watch.h"

#include <gtest/gtest.h>

namespace lineest {
namespace {

using Lines = std::vector<std::string>;

TEST(AttachmentWatch, EachLossAndReturnOfTheLinkIsOneLine) {
  AttachmentWatch watch({true, "eth0"});
  struct Step {
    const char* why;
    AttachmentFacts facts;
    Lines lines;
  };
  const Step steps[] = {
      {"unchanged", {true, "eth0"}, {}},
      {"cable pulled", {false, "eth0"}, {"link down: eth0 has no carrier or is switched off"}},
      {"still down", {false, "eth0"}, {}},
      {"back", {true, "eth0"}, {"link up again: eth0"}},
      {"interface gone: named as it was", {false, ""}, {"link down: eth0 has no carrier or is switched off"}},
      {"back under its name", {true, "eth0"}, {"link up again: eth0"}},
  };
  for (const Step& s : steps) EXPECT_EQ(watch.update(s.facts), s.lines) << s.why;
  AttachmentWatch unnamed({true, ""});
  EXPECT_EQ(unnamed.update({false, ""}), Lines{"link down: the measured interface has no carrier or is switched off"});
}

TEST(AttachmentWatch, OperationalStatesThatCarryNothing) {
  EXPECT_FALSE(operstate_carries(1));  // not present
  EXPECT_FALSE(operstate_carries(2));  // down
  EXPECT_FALSE(operstate_carries(3));  // lower layer down (no carrier)
  EXPECT_TRUE(operstate_carries(6));   // up
  EXPECT_TRUE(operstate_carries(0));   // unknown: tunnels report no state
}

}  // namespace
}  // namespace lineest

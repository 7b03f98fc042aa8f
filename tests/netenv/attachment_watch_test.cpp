// The attachment watch: the link and the default route going away and coming
// back, one line each way and nothing while they stay as they are.
#include "lineest/netenv/attachment_watch.h"

#include <gtest/gtest.h>

namespace lineest {
namespace {

using Lines = std::vector<std::string>;

TEST(AttachmentWatch, EachLossAndReturnIsOneLine) {
  AttachmentWatch watch({true, "eth0", true, "192.168.1.1"});
  struct Step {
    const char* why;
    AttachmentFacts facts;
    Lines lines;
  };
  const Step steps[] = {
      {"unchanged", {true, "eth0", true, "192.168.1.1"}, {}},
      {"route gone", {true, "eth0", false, ""}, {"default route lost: no IPv4 default route (it was via 192.168.1.1)"}},
      {"still gone", {true, "eth0", false, ""}, {}},
      {"back through another router", {true, "eth0", true, "192.168.1.254"}, {"default route back: via 192.168.1.254"}},
      {"cable pulled: the route stays", {false, "eth0", true, "192.168.1.254"},
       {"link down: eth0 has no carrier or is switched off"}},
      {"interface gone with its route", {false, "", false, ""},
       {"default route lost: no IPv4 default route (it was via 192.168.1.254)"}},
      {"both back", {true, "eth0", true, "192.168.1.254"},
       {"link up again: eth0", "default route back: via 192.168.1.254"}},
  };
  for (const Step& s : steps) EXPECT_EQ(watch.update(s.facts), s.lines) << s.why;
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

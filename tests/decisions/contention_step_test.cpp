// The contention witness step over capture status snapshots.
#include "lineest/decisions/contention_step.h"

#include <gtest/gtest.h>

namespace lineest {
namespace {

TEST(ContentionStep, ForeignIcmpIsCreditedAgainstOwnEchoes) {
  WitnessState st;
  EtwCaptureStatus s;
  s.icmp_capability = 3;
  // The first step only takes the base: nothing credited, class unknown.
  const std::string first = contention_step(st, s, 100, 0, 1000, 1'250'000, 1500);
  EXPECT_NE(first.find("cont=unknown"), std::string::npos) << first;
  // 10 s later the capture saw 20 IPv4 ICMP sends, 10 of them echo requests, and we sent 10:
  // 10 foreign messages, 1 a second; 1500 B at 1.25 MB/s is 1200 us, rho 0.0012.
  s.icmp_tx_v4 = 20;
  s.icmp_echo_requests = 10;
  s.icmp_records = 20;
  const std::string second = contention_step(st, s, 110, 10, 1000, 1'250'000, 1500);
  EXPECT_NE(second.find("fgn=10"), std::string::npos) << second;
  EXPECT_NE(second.find("rho=1pm"), std::string::npos) << second;
  EXPECT_NE(second.find("ser=1200us"), std::string::npos) << second;
  EXPECT_NE(second.find("cont=covered"), std::string::npos) << second;
  // The same summary again writes nothing.
  s.icmp_tx_v4 = 30;
  s.icmp_echo_requests = 20;
  EXPECT_TRUE(contention_step(st, s, 120, 20, 1000, 1'250'000, 1500).empty());
  // A restarted capture (counters lower than the base): the base is re-taken, nothing credited.
  s.icmp_tx_v4 = 2;
  s.icmp_echo_requests = 1;
  const std::string restart = contention_step(st, s, 130, 20, 1000, 1'250'000, 1500);
  EXPECT_NE(restart.find("cont=unknown"), std::string::npos) << restart;
}

}  // namespace
}  // namespace lineest

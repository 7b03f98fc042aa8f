// The "etw flow:" line and its change key (the diagnostic row).
#include "lineest/passive/flow_line.h"

#include "lineest/etw/connection_ledger.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace lineest {
namespace {

// Splits a row at each bar. Empty fields between bars are kept, so the indexes after them still
// hold, but a row ending in a bar yields no last empty field.
std::vector<std::string> columns(const std::string& row) {
  std::vector<std::string> out;
  std::stringstream ss(row);
  for (std::string c; std::getline(ss, c, '|');) out.push_back(c);
  return out;
}

TEST(FlowLine, WithoutLedgerAndBeforeAnyWindow) {
  EtwCaptureStatus s;
  s.state = EtwCaptureState::seeded;
  // 5 MiB is 5120 KiB, which the line prints as 5120k.
  s.udp_batch_peak_bytes = 5 * 1024 * 1024;
  s.error = 5;
  FlowLineInputs in;
  in.status = &s;
  const std::string line = etw_flow_line(in);
  EXPECT_EQ(line.rfind("etw flow: seeded rundown=0", 0), 0u) << line;
  EXPECT_NE(line.find(" uring=5120k/32768k "), std::string::npos) << line;
  EXPECT_NE(line.find(" err=5@? "), std::string::npos) << line;  // no failed step known
  EXPECT_NE(line.find(" bwin=absent bdir=- "), std::string::npos) << line;
  EXPECT_EQ(line.find(" brefused="), std::string::npos) << line;  // ledger pieces left out

  const auto c = columns(epoch_diag_row(in));
  // 58 columns, two pairs of which are joined by commas: 56 bar-separated fields.
  ASSERT_EQ(c.size(), 56u);
  // Indexes count from 0 and the messages from 1, so these are columns 4 to 8. They read -1 when
  // nothing is known, while indexes 26 to 29 read 0.
  for (int i = 3; i <= 7; ++i) EXPECT_EQ(c[i], "-1") << "column " << i + 1;
  EXPECT_EQ(c[24], "0");
  for (int i = 26; i <= 29; ++i) EXPECT_EQ(c[i], "0") << "column " << i + 1;
  EXPECT_EQ(c[33], "absent");
  EXPECT_EQ(c[48], "-1,-1");  // no coverage recorded
  EXPECT_EQ(c[50], "-1");     // no lag known
  EXPECT_EQ(c[51], "-");
  EXPECT_EQ(c[55], "counters");
}

TEST(FlowLine, LimiterPieceShowsTheVerdictNamesItIsGiven) {
  EtwCaptureStatus s;
  // The inputs hold only the ledger's address, so it has to outlive every call that formats them.
  ConnectionLedger ledger(1, [](const RemoteAddr&) { return RouteAnswer::via_gateway; },
                          [](const EtwEndpoint&) { return false; }, 1000000);
  FlowLineInputs in;
  in.status = &s;
  in.ledger = &ledger;
  EXPECT_NE(etw_flow_line(in).find(" lim=?,- "), std::string::npos) << "no basis in either direction";
  // The order matters: the first two names go to rx, the last two to tx.
  in.limiters = {"receiver", "rcvwnd", "line", "split"};
  in.event1626 = 1;
  const std::string line = etw_flow_line(in);
  EXPECT_NE(line.find(" lim=d,rx:receiver/rcvwnd,tx:line/split,z=0 "), std::string::npos) << line;
}

TEST(FlowLine, LanWindowLineBeforeAnyWindow) {
  // A lane without any window still gives a full line; the -1 passed in comes out as bage=-1.
  const ByteLane lane;
  const std::string line = lan_window_line(lane, -1, "rx-/tx-");
  EXPECT_EQ(line.rfind("lan window: bclose=0 bcovq=- bage=-1 lanv=rx-/tx- bcls=rx", 0), 0u) << line;
  EXPECT_NE(line.find(" tx"), std::string::npos) << line;
}

// The row doubles as a change key, so fields that move all the time must not alter it, or every
// tick would look like a change.
TEST(FlowLine, RowIgnoresFastCountersButFlagsFirstEvents) {
  EtwCaptureStatus s;
  s.state = EtwCaptureState::seeded;
  FlowLineInputs in;
  in.status = &s;
  const std::string before = epoch_diag_row(in);
  s.events = 123456;
  s.events_per_s = 4000;
  s.consumer_cpu = 0.02;
  EXPECT_EQ(epoch_diag_row(in), before);
  // Going from 0 to 1 changes the row and going from 1 to 50 does not: it carries whether
  // retransmits occurred, not how many.
  in.retransmits = 1;
  const std::string first = epoch_diag_row(in);
  EXPECT_NE(first, before);
  in.retransmits = 50;
  EXPECT_EQ(epoch_diag_row(in), first);
}

}  // namespace
}  // namespace lineest

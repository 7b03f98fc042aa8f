// What an upload's own connections sent and resent over a capture.
#include "lineest/netenv/sent_tally.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace lineest {
namespace {

constexpr std::int64_t kS = 1'000'000;

os::TcpSocketRow sock(std::uint16_t port, std::uint64_t sent, std::uint64_t resent, std::uint32_t mss = 1448) {
  os::TcpSocketRow row;
  row.family = AF_INET;
  row.local = *os::IpAddr::parse("192.168.1.2");
  row.remote = *os::IpAddr::parse("198.19.1.2");
  row.local_port = port;
  row.remote_port = 5201;
  os::TcpProgressInfo p;
  p.snd_mss = mss;
  p.bytes_sent = sent;
  p.bytes_retrans = resent;
  row.progress = p;
  return row;
}

// An upload over two connections, a download's socket and one that closes:
// only what the senders sent between their first look and their newest counts.
TEST(SentTally, CountsWhatTheSendingSocketsSentAndResentBetweenTheirLooks) {
  SentTally tally;
  tally.see_sockets(0, {sock(1000, 5'000'000, 900'000)});  // before the capture: nothing
  tally.open(1 * kS);
  tally.see_sockets(1 * kS, {sock(1000, 6'000'000, 1'000'000), sock(2000, 100, 0), sock(3000, 2'000'000, 0)});
  tally.see_sockets(2 * kS, {sock(1000, 7'000'000, 1'100'000), sock(2000, 100, 0), sock(3000, 2'500'000, 50'000),
                             sock(4000, 300'000, 0)});
  // Connection 3000 closed; 4000 opened after the first look: it counts from its own.
  tally.see_sockets(3 * kS, {sock(1000, 8'000'000, 1'300'000), sock(2000, 100, 0), sock(4000, 800'000, 20'000, 1460)});
  const std::optional<SentTally::Totals> t = tally.totals();
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->sent_bytes, 2'000'000u + 500'000u + 500'000u);
  EXPECT_EQ(t->resent_bytes, 300'000u + 50'000u + 20'000u);
  EXPECT_EQ(t->sockets, 3);
  EXPECT_EQ(t->mss, 1460u);

  // Closed: later looks add nothing; a new capture starts from nothing.
  tally.close();
  tally.see_sockets(4 * kS, {sock(1000, 9'000'000, 1'500'000)});
  EXPECT_EQ(tally.totals()->sent_bytes, 3'000'000u);
  tally.open(5 * kS);
  EXPECT_FALSE(tally.totals().has_value());
}

TEST(SentTally, NamesNothingWithoutASenderOrTheKernelsCounters) {
  struct Case {
    const char* why;
    std::vector<std::vector<os::TcpSocketRow>> looks;
    std::optional<std::uint64_t> sent;
  };
  os::TcpSocketRow old_kernel = sock(1000, 0, 0);
  old_kernel.progress->bytes_sent.reset();
  old_kernel.progress->bytes_retrans.reset();
  os::TcpSocketRow no_info = sock(1000, 0, 0);
  no_info.progress.reset();
  const Case cases[] = {
      {"one look is only a base", {{sock(1000, 1'000'000, 0)}}, std::nullopt},
      {"a download's socket sends nothing", {{sock(1000, 500, 0)}, {sock(1000, 500, 0)}}, std::nullopt},
      {"a kernel before 4.19 keeps no sent counters", {{old_kernel}, {old_kernel}}, std::nullopt},
      {"a row without tcp_info", {{no_info}, {no_info}}, std::nullopt},
      // The four-tuple again, for a new connection: its counters start anew.
      {"a counter that went back is another connection",
       {{sock(1000, 9'000'000, 10'000)}, {sock(1000, 200'000, 0)}, {sock(1000, 700'000, 5'000)}},
       500'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    SentTally tally;
    tally.open(0);
    std::int64_t t = 0;
    for (const auto& look : c.looks) tally.see_sockets(t += kS, look);
    const auto totals = tally.totals();
    ASSERT_EQ(totals.has_value(), c.sent.has_value());
    if (totals) EXPECT_EQ(totals->sent_bytes, *c.sent);
  }
}

}  // namespace
}  // namespace lineest

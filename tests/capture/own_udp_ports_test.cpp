// The program's own UDP among the captured datagrams: the port matching over
// scripted socket tables, its read timing on a manual capture clock, the
// capture giving our datagrams our pid, and one read of the real tables for a
// socket this test holds.
#include "lineest/capture/own_udp_ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "lineest/capture/capture_file.h"
#include "lineest/capture/flow_capture.h"

namespace lineest {
namespace {

constexpr std::int64_t kHz = 1000;  // capture ticks: milliseconds
constexpr std::uint64_t kMine = 11, kMine6 = 12, kTheirs = 21;

struct Tables {
  std::vector<os::UdpSocketEntry> rows;
  std::vector<std::uint64_t> own{kMine, kMine6};
  bool readable = true;
};

class OwnUdpPortsTest : public ::testing::Test {
 protected:
  OwnUdpPortsTest()
      : ports([this]() -> std::optional<UdpPortSnapshot> {
          if (!tables.readable) return std::nullopt;
          return UdpPortSnapshot{tables.rows, tables.own};
        }, [this] { return now; }, kHz) {}

  Tables tables;
  std::int64_t now = 5000;
  OwnUdpPorts ports;
};

TEST_F(OwnUdpPortsTest, MatchesPortAndFamilyOfTheOwnSockets) {
  tables.rows = {{1900, kMine, false}, {5000, kMine6, true}, {53, kTheirs, false}, {7000, 0, false}};
  struct Case {
    std::uint16_t port;
    bool v6;
    bool own;
  };
  const Case cases[] = {
      {1900, false, true},   // our IPv4 discovery socket
      {1900, true, false},   // an IPv4 socket carries no IPv6 datagram
      {5000, false, true},   // a dual-stack udp6 socket carries both
      {5000, true, true},
      {53, false, false},    // another process's socket
      {7000, false, false},  // a row without a file has no owner
      {6000, false, false},  // no socket at all
  };
  for (const Case& c : cases) EXPECT_EQ(ports.is_own(c.port, c.v6, now - 1), c.own) << c.port << (c.v6 ? " v6" : " v4");
}

TEST_F(OwnUdpPortsTest, ReadsAgainOnlyForPortsNewerThanTheLastRead) {
  tables.rows = {{53, kTheirs, false}};
  EXPECT_FALSE(ports.is_own(53, false, now - 1));
  EXPECT_EQ(ports.reads(), 1);
  // A listed port of another process, or an unlisted one whose datagram is
  // older than the read, asks for no read inside the second.
  now += 100;
  EXPECT_FALSE(ports.is_own(53, false, now));
  EXPECT_FALSE(ports.is_own(4444, false, now - 200));
  EXPECT_EQ(ports.reads(), 1);
  // Our socket opened after the read: its first datagram is newer than the read.
  tables.rows.push_back({1900, kMine, false});
  EXPECT_TRUE(ports.is_own(1900, false, now));
  EXPECT_EQ(ports.reads(), 2);
  // A datagram no socket here receives asks once, then waits for the periodic read.
  now += 10;
  EXPECT_FALSE(ports.is_own(5353, false, now));
  now += 10;
  EXPECT_FALSE(ports.is_own(5353, false, now));
  EXPECT_EQ(ports.reads(), 3);
  // The periodic read.
  now += kHz;
  EXPECT_TRUE(ports.is_own(1900, false, now - 1));
  EXPECT_EQ(ports.reads(), 4);
}

// A UDP port scan from the network: every datagram to another port nobody
// here holds. The tables are read at most a few times a second whatever its
// rate; a socket of ours opened during the scan is ours from the next read on.
TEST_F(OwnUdpPortsTest, APortScanCostsAtMostAFewReadsASecond) {
  tables.rows = {{53, kTheirs, false}};
  constexpr int kScanPerSecond = 1000;
  std::uint16_t port = 1000;
  for (int second = 0; second < 3; ++second) {
    const int before = ports.reads();
    for (int i = 0; i < kScanPerSecond; ++i) {
      now += kHz / kScanPerSecond;
      EXPECT_FALSE(ports.is_own(port++, false, now));
    }
    EXPECT_LE(ports.reads() - before, 1 + kOwnUdpAskedReads) << "second " << second;
    if (second == 0) tables.rows.push_back({40000, kMine, false});  // our probe socket opens
  }
  EXPECT_TRUE(ports.is_own(40000, false, now)) << "listed by the reads since";
}

TEST_F(OwnUdpPortsTest, ClosedPortStaysOwnForLateAnswersUntilTakenOrOld) {
  tables.rows = {{40000, kMine, false}, {40001, kMine, false}};
  EXPECT_TRUE(ports.is_own(40000, false, now));
  // The probe sockets close; answers keep arriving for a while.
  tables.rows.clear();
  now += 10 * kHz;
  EXPECT_TRUE(ports.is_own(40000, false, now));
  EXPECT_TRUE(ports.is_own(40001, false, now));
  // Another process binds one of the ports: it is theirs from that read on.
  tables.rows = {{40001, kTheirs, false}};
  now += kHz;
  EXPECT_FALSE(ports.is_own(40001, false, now));
  EXPECT_TRUE(ports.is_own(40000, false, now));
  // 30 s after the last read that listed it, the port is forgotten.
  now += 20 * kHz;
  EXPECT_FALSE(ports.is_own(40000, false, now));
  // An unreadable table keeps what the last read knew.
  tables.rows = {{1900, kMine, false}};
  now += kHz;
  EXPECT_TRUE(ports.is_own(1900, false, now));
  tables.readable = false;
  now += kHz;
  EXPECT_TRUE(ports.is_own(1900, false, now));
}

// In the capture: a datagram on one of our ports carries our pid, the
// router's SSDP announcements to the multicast group carry none.
TEST(OwnUdpInCapture, OwnDatagramsCarryOurPid) {
  std::ifstream in(std::string(TEQO_SOURCE_DIR) + "/tests/fixtures/capture/lab_mixed.pcapng", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const auto frames = read_pcapng(ss.str());
  ASSERT_TRUE(frames.has_value());
  auto cap = EtwFlowCapture::create();
  std::vector<std::uint16_t> asked;
  EtwFlowCapture::set_own_udp_port(cap, 100, [&](std::uint16_t port, bool, std::int64_t) {
    asked.push_back(port);
    return port != 1900;
  });
  ASSERT_TRUE(EtwFlowCapture::start_replay(cap));
  for (const StoredFrame& f : *frames)
    EtwFlowCapture::on_frame(cap, {f.bytes.data(), static_cast<std::uint32_t>(f.bytes.size()), f.wirelen, f.time,
                                   f.pkttype, 0});
  std::vector<EtwUdpSample> udp;
  EtwFlowCapture::drain_udp_samples(cap, [&](const EtwUdpSample& s) { udp.push_back(s); });
  ASSERT_EQ(udp.size(), 14u);  // our datagram to the server, 13 announcements
  EXPECT_EQ(udp[0].pid, 100u);
  for (std::size_t i = 1; i < udp.size(); ++i) EXPECT_EQ(udp[i].pid, 0u) << i;
  EXPECT_EQ(asked.size(), udp.size());
}

TEST(OwnUdpPortsLive, ASocketThisProcessHoldsIsOwn) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::uint16_t port = ntohs(a.sin_port);
  std::int64_t now = 1;
  OwnUdpPorts ports(read_udp_port_snapshot, [&] { return now; }, kHz);
  EXPECT_TRUE(ports.is_own(port, false, now));
  EXPECT_FALSE(ports.is_own(port, true, now));
  ::close(fd);
}

}  // namespace
}  // namespace lineest

// The program's own UDP among the captured datagrams: the port matching over
// scripted socket tables, its read timing on a manual capture clock, the
// ledger filing our discovery and probes under our own process, and one read
// of the real tables for a socket this test holds.
#include "lineest/capture/own_udp_ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "lineest/capture/connection_ledger.h"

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
  // The periodic read.
  now += kHz;
  EXPECT_TRUE(ports.is_own(1900, false, now - 1));
  EXPECT_EQ(ports.reads(), 3);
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

// The ledger: our SSDP search to the multicast group and the router's answer,
// and a probe train's datagrams, seen with no owner, against the same traffic of another program.
TEST(OwnUdpInLedger, OwnDatagramsAreNeverAnotherProgramsLanFlow) {
  constexpr std::uint32_t kOwnPid = 100;
  constexpr const char* kGateway = "192.168.1.1";
  const std::map<std::string, RouteAnswer> routes{{"239.255.255.250", RouteAnswer::on_link},
                                                  {"192.168.1.20", RouteAnswer::on_link}};
  const auto make = [&] {
    return ConnectionLedger(
        kOwnPid,
        [&](const RemoteAddr& r) {
          const auto it = routes.find(r.addr);
          return it == routes.end() ? RouteAnswer::unknown : it->second;
        },
        [&](const EtwEndpoint& ep) { return ep.addr == kGateway; }, kHz);
  };
  const auto sample = [](const std::string& addr, std::uint16_t local_port, bool send) {
    EtwUdpSample s;
    s.time = 10;
    s.bytes = 120;
    s.pid = 0;  // the capture sees no process
    s.local_port = local_port;
    s.remote_port = 1900;
    s.flags = kUdpFlagRemoteValid | (send ? kUdpFlagSend : 0);
    s.addr_text_len = static_cast<std::uint8_t>(addr.size());
    std::memcpy(s.addr_text.data(), addr.data(), addr.size());
    return s;
  };
  const auto feed = [&](ConnectionLedger& ledger) {
    ledger.on_udp_sample(sample("239.255.255.250", 40000, true));  // the search
    ledger.on_udp_sample(sample(kGateway, 40000, false));          // the router's answer
    ledger.on_udp_sample(sample("192.168.1.20", 40000, true));     // a probe to a LAN host
    LanShareCensus census;
    ledger.lan_share_census(census, nullptr);
    return census;
  };

  ConnectionLedger ours = make();
  ours.set_own_udp_port([](std::uint16_t port, bool, std::int64_t) { return port == 40000; });
  const LanShareCensus own = feed(ours);
  EXPECT_EQ(own.lan, 0);
  EXPECT_EQ(own.gateway_flows, 0);
  EXPECT_EQ(ours.lan_udp_flows, 0);
  ASSERT_NE(ours.find_udp_flow({kOwnPid, 1900, "239.255.255.250"}), nullptr);
  EXPECT_EQ(ours.on_udp_sample(sample(kGateway, 40000, false)), kOwnPid);  // the usage dump looks it up so

  ConnectionLedger theirs = make();
  theirs.set_own_udp_port([](std::uint16_t port, bool, std::int64_t) { return port == 41000; });
  const LanShareCensus other = feed(theirs);
  EXPECT_EQ(other.lan, 2);
  EXPECT_EQ(other.gateway_flows, 1);
  EXPECT_EQ(theirs.lan_udp_flows, 2);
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

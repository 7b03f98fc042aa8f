/*
 * Feeds hand-made TCP socket rows through the connection census and checks where each row is
 * counted. The census combines the owner of the socket, the LAN policy, the neighbour table and a
 * route cache whose answers are scripted here. The later tests cover what is done with the result:
 * LAN bytes are weighed against a total, the verdict is applied per direction, and a value is
 * clamped to the permitted share. Each census gets a fresh cache, so no route answer carries over
 * from one to the next.
 */
#include "lineest/netenv/connection_census.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cmath>

namespace lineest {
namespace {

constexpr std::uint32_t kOwnPid = 4242;

// value() is taken without a check, so the literals given here must parse.
os::IpAddr ip(const char* t) { return os::IpAddr::parse(t).value(); }

// The default inode 7 is in none of the own-inode lists used below, so a row belongs to another
// process unless the test says otherwise. The family follows the remote address.
os::TcpSocketRow row(const char* local, const char* remote, std::uint16_t rport, std::uint64_t inode = 7,
                     std::uint8_t state = TCP_ESTABLISHED) {
  os::TcpSocketRow r;
  r.local = ip(local);
  r.remote = ip(remote);
  r.family = r.remote.family;
  r.remote_port = rport;
  r.local_port = 50000;
  r.inode = inode;
  r.state = state;
  return r;
}

// A cache with a scripted gateway list and route table: 192.168.1.1 is the
// gateway; 192.168.1.x is on link; 10.9.0.x behind another router; the rest via
// the gateway.
struct Seat {
  // The script compares address text by prefix. A mapped IPv4 peer therefore has to arrive in
  // dotted form to be answered as on link; with its ::ffff: prefix it would fall through to
  // via_gateway.
  RouteAnswerCache cache{[](const std::string& a) {
                           if (a.rfind("192.168.1.", 0) == 0 || a.rfind("fd00::", 0) == 0) return RouteAnswer::on_link;
                           if (a.rfind("10.9.0.", 0) == 0) return RouteAnswer::via_other_router;
                           if (a == "203.0.113.99") return RouteAnswer::unknown;
                           return RouteAnswer::via_gateway;
                         },
                         kDefaultRouteLookupBudget};
  Seat() {
    // The gateway source is put in place before refresh(), so that the refresh has the scripted
    // list to read.
    cache.live = true;
    cache.gateway_source = [] { return std::vector<std::string>{"192.168.1.1"}; };
    cache.refresh();
  }
};

// A null policy means that no veto, ignore, adapter or neighbour rule applies.
LanShareCensus census(const std::vector<os::TcpSocketRow>& rows, const LanPolicy* policy,
                      const std::vector<std::uint64_t>& own_inodes = {}, const std::vector<NeighbourEntry>& neigh = {}) {
  Seat seat;
  LanShareCensus c;
  census_of_rows(c, rows, own_inodes, kOwnPid, policy, neigh, seat.cache);
  return c;
}

TEST(ConnectionCensus, BooksEachClassOfConnection) {
  LanPolicy policy;
  policy.veto_rules = parse_lan_rule_list("192.168.1.50,198.51.100.7");
  policy.ignore_rules = parse_lan_rule_list("192.168.1.60");
  const std::vector<os::TcpSocketRow> rows = {
      row("192.168.1.2", "192.168.1.40", 445, 1),          // own process to a LAN peer: nowhere
      row("192.168.1.2", "192.168.1.50", 445, 1),          // own process to a vetoed peer: lan
      row("192.168.1.2", "192.168.1.1", 80),               // browser to the router: gateway_flows
      row("192.168.1.2", "198.51.100.7", 443),             // vetoed peer via the gateway: lan, outside
      row("192.168.1.2", "192.168.1.60", 22),              // ignore-listed peer
      row("192.168.1.2", "192.168.1.60", 23),              // same peer again: no second sample
      row("192.168.1.2", "93.184.216.34", 443),            // internet
      row("192.168.1.2", "10.9.0.5", 8080),                // behind another router: LAN
      row("192.168.1.2", "127.0.0.1", 631),                // loopback: excluded, no gateway flow
      row("192.168.1.2", "203.0.113.99", 443),             // route unknown: wan
      row("192.168.1.2", "93.184.216.35", 443, 9, TCP_TIME_WAIT),  // not established: skipped
  };
  // Inode 1 marks the first two rows as our own. They differ only in the peer, which shows that a
  // veto rule counts a connection even when its own process would have excluded it.
  const LanShareCensus c = census(rows, &policy, {1});
  EXPECT_EQ(c.lan, 3);
  EXPECT_EQ(c.vetoed_outside_lan, 2);  // the own-process one (excluded class) and the routed one
  // Samples keep the order of the rows.
  EXPECT_EQ(c.lan_samples, (std::vector<std::string>{"192.168.1.50", "198.51.100.7", "10.9.0.5"}));
  // The counters count connections while the samples name peers: two connections to the .60 peer
  // give a count of 2 and one sample.
  EXPECT_EQ(c.ignored, 2);
  EXPECT_EQ(c.ignored_by_rule, 2);
  EXPECT_EQ(c.ignored_samples, (std::vector<std::string>{"192.168.1.60 (user ignore-list)"}));
  EXPECT_EQ(c.gateway_flows, 1);
  // The two are the internet peer and the one whose route is unknown, so a missing route answer
  // falls to WAN and not to LAN.
  EXPECT_EQ(c.wan, 2);
  // Route tallies: 198.51.100.7, 60 x2, 93.184.216.34, 10.9.0.5, 203.0.113.99 (own-process rows are
  // excluded before any route question).
  EXPECT_EQ(c.on_link, 2);
  // The connection to the router itself is in none of the route tallies, though the script would
  // call its address on link. It is booked as a gateway flow instead.
  EXPECT_EQ(c.via_gateway, 2);
  EXPECT_EQ(c.via_other_router, 1);
  EXPECT_EQ(c.unknown, 1);
  EXPECT_FALSE(census_lan_bytes(c, 0).has_value());  // a table census never has byte totals
}

TEST(ConnectionCensus, SamplesCappedAndNoRulesWithoutPolicy) {
  const LanShareCensus c = census({row("192.168.1.2", "192.168.1.10", 1), row("192.168.1.2", "192.168.1.11", 1),
                                   row("192.168.1.2", "192.168.1.11", 2), row("192.168.1.2", "192.168.1.12", 1),
                                   row("192.168.1.2", "192.168.1.13", 1)},
                                  nullptr);
  // All five connections count, but the samples stop at three different peers: the repeated .11
  // takes no second place and .13 finds the list full.
  EXPECT_EQ(c.lan, 5);
  EXPECT_EQ(c.lan_samples, (std::vector<std::string>{"192.168.1.10", "192.168.1.11", "192.168.1.12"}));
  EXPECT_EQ(c.ignored, 0);
  EXPECT_TRUE(c.ignored_samples.empty());
}

// Each row meets a different rule. The link-local peer is LAN although the script would route it
// via the gateway, so its range outranks the route answer. The mapped peer has no neighbour entry
// and still counts, so only a stale entry, not an absent one, leads to the ignored list here.
TEST(ConnectionCensus, Ipv6RowsMappedAndNativeWithAdapterRuleAndStaleNeighbour) {
  LanPolicy policy;
  policy.adapter_addrs = {"192.168.1.2", "fd00::2"};
  policy.neighbour_check = true;
  const std::vector<NeighbourEntry> neigh = {{"fd00::9", kNeighbourStale}};
  const LanShareCensus c = census({row("::ffff:192.168.1.2", "::ffff:192.168.1.30", 80),  // mapped: local matches
                                   row("fd00::3", "fd00::8", 80),                          // local off the adapter
                                   row("fd00::2", "fd00::9", 80),                          // stale neighbour
                                   row("fd00::2", "fe80::1", 80)},                         // link-local: LAN
                                  &policy, {}, neigh);
  EXPECT_EQ(c.lan, 2);
  EXPECT_EQ(c.lan_samples, (std::vector<std::string>{"192.168.1.30", "fe80::1"}));
  EXPECT_EQ(c.ignored_samples, (std::vector<std::string>{"fd00::8 (not on the measured adapter)",
                                                         "fd00::9 (neighbour stale (no recent packets))"}));
}

// The limit is 15 % of the traffic that is not LAN, which is why the total is scaled by 0.15 /
// 1.15. With 1000 bytes, 130 LAN bytes against 870 others is 14.9 % and stays below, while 131
// against 869 is 15.1 % and reaches it. The last field is a floor: 900 bytes under a floor of 1000
// are below whatever their share.
TEST(LanShare, VerdictAndBytes) {
  struct Case {
    const char* name;
    LanShare share;
    LanShareVerdict want;
  };
  // Threshold for 1000 bytes: 1000 x 0.15 / 1.15 = 130.43.
  const std::vector<Case> cases = {
      {"not valid", {500, false, 1000, true, 0}, LanShareVerdict::no_share},
      {"130 of 1000", {130, true, 1000, true, 10}, LanShareVerdict::below},
      {"131 of 1000", {131, true, 1000, true, 10}, LanShareVerdict::at_or_above},
      {"under the floor", {900, true, 1000, true, 1000}, LanShareVerdict::below},
      {"no total", {900, true, 0, true, 10}, LanShareVerdict::no_share},
      {"total not valid", {900, true, 1000, false, 10}, LanShareVerdict::no_share},
  };
  for (const Case& c : cases) EXPECT_EQ(lan_share_verdict(c.share), c.want) << c.name;

  // Direction 0 adds the received TCP and UDP bytes, 100 + 20 = 120. Direction 1 has only its TCP
  // total, and no value is given rather than a partial sum of 5.
  LanShareCensus ledger;
  ledger.lan_tcp_rx = 100;
  ledger.lan_udp_rx = 20;
  ledger.lan_tcp_tx = 5;
  ledger.counter_check = 1;
  EXPECT_EQ(census_lan_bytes(ledger, 0), std::optional<std::uint64_t>(120));
  EXPECT_FALSE(census_lan_bytes(ledger, 1).has_value());  // tx UDP total missing
  ledger.counter_check = 2;                               // refused cross-check
  EXPECT_FALSE(census_lan_bytes(ledger, 0).has_value());
}

// The pair says whether the receive share and the send share are looked at, in that order. Kind 1
// takes its side from the second argument: 0 is receive, 1 is send and 2 is neither. The other
// kinds shown have a fixed side, so kind 4 stays on receive even with a 1 there.
TEST(LanShare, VetoDirectionsAndAllows) {
  EXPECT_EQ(lan_veto_directions(0, 0), std::make_pair(false, true));
  EXPECT_EQ(lan_veto_directions(1, 1), std::make_pair(false, true));
  EXPECT_EQ(lan_veto_directions(2, 0), std::make_pair(true, false));
  EXPECT_EQ(lan_veto_directions(1, 2), std::make_pair(false, false));
  EXPECT_EQ(lan_veto_directions(4, 1), std::make_pair(true, false));
  EXPECT_EQ(lan_veto_directions(5, 0), std::make_pair(true, true));
  EXPECT_EQ(lan_veto_directions(6, 0), std::make_pair(false, false));

  // Neither share can give a verdict, so the number of LAN flows decides: one flow refuses and
  // none allows.
  const LanShare no_total{500, true, 0, false, 100};
  const LanShare invalid{};
  EXPECT_FALSE(lan_share_allows(1, true, 5, 0, {no_total, invalid}));  // doubtful share with a LAN flow
  EXPECT_TRUE(lan_share_allows(0, true, 5, 0, {no_total, invalid}));   // and without one
  EXPECT_TRUE(lan_share_allows(1, false, 5, 0, {no_total, invalid}));  // veto off
  // Against the limit of 130 for 1000 bytes, 500 is refused and 100 passes. Putting one in each
  // place shows which side was consulted.
  const LanShare heavy{500, true, 1000, true, 10};
  const LanShare light{100, true, 1000, true, 10};
  EXPECT_TRUE(lan_share_allows(1, true, 1, 1, {heavy, light}));   // kind 1, tx only
  EXPECT_FALSE(lan_share_allows(1, true, 1, 0, {heavy, light}));  // kind 1, rx
  EXPECT_TRUE(lan_share_allows(9, true, 1, 2, {heavy, heavy}));   // no direction picked
  // The second share is heavy and would refuse, so this also proves that kind 3 does not look at
  // the send side here.
  EXPECT_TRUE(lan_share_allows(9, true, 3, 0, {{50, true, 1000, true, 100}, heavy}));  // under its floor
}

// The limit of 130.43 for 1000 is cut to a whole 130, and smaller values pass unchanged. A false
// flag or a NaN reference leaves the value alone. below_lan_share is true just where the clamp
// would lower the value: for 500, but not for 100 or 0.
TEST(LanShare, ClampAndBelow) {
  EXPECT_EQ(clamp_to_lan_share(500, 1000, true), 130);
  EXPECT_EQ(clamp_to_lan_share(100, 1000, true), 100);
  EXPECT_EQ(clamp_to_lan_share(500, 1000, false), 500);
  EXPECT_EQ(clamp_to_lan_share(500, std::nan(""), true), 500);
  EXPECT_TRUE(below_lan_share(500, 1000));
  EXPECT_FALSE(below_lan_share(100, 1000));
  EXPECT_FALSE(below_lan_share(0, 1000));
  EXPECT_FALSE(below_lan_share(500, std::nan("")));
}

}  // namespace
}  // namespace lineest

// Probe primitives and the hop survey against the line lab: every target is a
// lab address (lab.sh addr), and the path-probe resolvers are replaced by lab
// addresses too, so nothing here can send towards a public default.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>

#include "lineest/netenv/link_facts.h"
#include "lineest/netenv/flood_route.h"
#include "lineest/netenv/route_answers.h"
#include "lineest/os/icmp_probe.h"
#include "lineest/os/rtnl_tables.h"
#include "lineest/probes/hop_survey.h"
#include "lineest/probes/path_probe_targets.h"
#include "lineest/probes/probe_primitives.h"
#include "lineest/probes/probe_series.h"
#include "tests/lab/lab_suite.h"
#include "tests/lab/lab_support.h"
#include "tests/support/temp_dir.h"

namespace lineest {
namespace {

using testing_support::ScopedEnv;

constexpr int kEchoTimeoutMs = 1000;
constexpr int kEchoPayloadBytes = 32;
constexpr double kProbeTimeoutS = 1.0;
// A strict router (Linux defaults: one ICMP error per second and host, burst 6 at
// most) answers only a few of a quick run of TTL-limited probes.
constexpr int kStrictRunProbes = 20;

class ProbesLabTest : public lab::LabSuiteTest<ProbesLabTest> {
 public:
  static lab::LabParams lab_params() { return {}; }
};

TEST_F(ProbesLabTest, EchoToTheIspHopAnswersOnEachSocketKind) {
  const std::string isp = lab::lab_addr("isp");
  lab::ScopedNetns in_client("client");
  ASSERT_TRUE(in_client.ok()) << in_client.error();
  const IcmpEchoResult r = icmp_echo(isp, 64, kEchoTimeoutMs, kEchoPayloadBytes);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, kIpSuccess);
  EXPECT_EQ(ipv4_to_text(r.responder), isp);
  // TTL 1 towards the isp expires at the router: a Time-Exceeded is an answer too.
  const IcmpEchoResult te = icmp_echo(isp, 1, kEchoTimeoutMs, kEchoPayloadBytes);
  ASSERT_TRUE(te.ok);
  EXPECT_EQ(te.status, kIpTtlExpiredTransit);
  EXPECT_EQ(ipv4_to_text(te.responder), lab::lab_addr("router"));
  // Both socket paths work: the lab allows datagram ICMP; root may open raw sockets.
  for (const auto policy : {os::IcmpSocketPolicy::datagram_only, os::IcmpSocketPolicy::raw_only}) {
    os::IcmpEchoRequest req;
    req.destination_be = ipv4_from_text(isp);
    req.ttl = 2;
    req.payload = echo_payload(56);
    req.policy = policy;
    const os::IcmpAnswer a = os::send_icmp_echo(req);
    EXPECT_EQ(a.kind, os::IcmpAnswerKind::echo_reply) << os::to_string(a.socket_kind);
    EXPECT_GT(a.rtt_ms, 0.0);
  }
}

TEST_F(ProbesLabTest, UdpProbesDrawTimeExceededFromRouterThenIsp) {
  const std::string server = lab::lab_addr("server");
  lab::ScopedNetns in_client("client");
  ASSERT_TRUE(in_client.ok()) << in_client.error();
  const UdpTtlProbeResult hop1 = udp_ttl_probe(server, 1, kUdpProbeBasePort, kProbeTimeoutS);
  ASSERT_TRUE(hop1.ok);
  EXPECT_EQ(ipv4_to_text(hop1.responder), lab::lab_addr("router"));
  const UdpTtlProbeResult hop2 = udp_ttl_probe(server, 2, kUdpProbeBasePort + 1, kProbeTimeoutS);
  ASSERT_TRUE(hop2.ok);
  EXPECT_EQ(ipv4_to_text(hop2.responder), lab::lab_addr("isp"));
  // The isp lies beyond the line's delay (15 ms each way); the router does not.
  EXPECT_GT(hop2.rtt_ms, hop1.rtt_ms + 20.0);
  // TTL 3 reaches the server, which answers port-unreachable: not a Time-Exceeded.
  EXPECT_FALSE(udp_ttl_probe(server, 3, kUdpProbeBasePort + 2, kProbeTimeoutS).ok);
}

// The home LAN is 192.168.1.0/24: the router answers TTL 1 from a private
// address, so it is no hop of the line; the isp at TTL 2 is the first public one.
TEST_F(ProbesLabTest, HopSurveyListsTheIspHopNotThePrivateRouter) {
  const std::string server = lab::lab_addr("server");
  const std::string isp = lab::lab_addr("isp");
  ASSERT_EQ(lab::lab_addr("router").rfind("192.168.", 0), 0u) << "the lab's home LAN is private by default";
  ScopedEnv targets(kPathProbeTargetsEnv, (isp + "," + server).c_str());
  lab::ScopedNetns in_client("client");
  ASSERT_TRUE(in_client.ok()) << in_client.error();
  const HopSurvey s = hop_survey(path_probe_targets(server), 5, true);
  ASSERT_EQ(s.hops.size(), 1u) << hop_survey_text(s);
  EXPECT_EQ(s.hops[0].ip, isp);
  EXPECT_EQ(s.hops[0].ttl, 2);
  EXPECT_FALSE(s.cgn_seen);
  // The isp answers echo and a fragmented datagram's Time-Exceeded.
  EXPECT_EQ(hop_survey_text(s), "hops=[2:" + isp + " echo+frag] dirs=" + server + "," + isp);
  const FirstPublicHop first = find_first_public_hop(server, 5, 2);
  EXPECT_EQ(first.ttl, 2);
  EXPECT_EQ(first.address, isp);
}

TEST_F(ProbesLabTest, ForeignTimeExceededIsNotTakenAsTheProbesAnswer) {
  // The sink is dropped silently at the isp: a probe to it never gets an answer,
  // while another socket draws Time-Exceeded answers that move the host's counter.
  const std::string sink = lab::lab_addr("sink");
  const std::string server = lab::lab_addr("server");
  lab::ScopedNetns in_client("client");
  ASSERT_TRUE(in_client.ok()) << in_client.error();
  std::uint32_t before = 0;
  ASSERT_TRUE(read_icmp_time_exceeded(before));
  std::thread noise([&] {
    for (int i = 0; i < 5; ++i) {
      const auto port = static_cast<std::uint16_t>(kUdpProbeBasePort + 10 + i);
      (void)udp_ttl_probe(server, 1, port, 0.1);
    }
  });
  const UdpTtlProbeResult quiet = udp_ttl_probe(sink, 8, kUdpProbeBasePort, 0.4);
  noise.join();
  std::uint32_t after = 0;
  ASSERT_TRUE(read_icmp_time_exceeded(after));
  EXPECT_GT(after - before, 0u) << "the noise should have moved the host-wide counter";
  EXPECT_FALSE(quiet.ok);
}

TEST_F(ProbesLabTest, SeriesFindTheFirstAnsweringTtlAndPairRatesWithRtts) {
  const std::string server = lab::lab_addr("server");
  lab::ScopedNetns in_client("client");
  ASSERT_TRUE(in_client.ok()) << in_client.error();
  const TtlSeriesResult first = ttl_probe_series(server, {1, 2}, 3);
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.ttl, 1);
  const TtlSeriesResult isp = ttl_probe_series(server, {2}, 5);
  ASSERT_TRUE(isp.ok);
  EXPECT_EQ(isp.ttl, 2);
  EXPECT_GT(isp.median_ms, 2 * lab::LabParams{}.delay_ms);  // the line's delay both ways
  EXPECT_LT(isp.mad_ms, 5.0);
  // A 32-bit counter that wraps between the two readings still gives the small difference.
  bool wrapped_half = false;
  const OctetCounterReader wrapping = [&]() -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
    wrapped_half = !wrapped_half;
    if (wrapped_half) return std::make_pair(0xfffffff0u, 0xffffff00u);
    return std::make_pair(0x10u, 0x100u);
  };
  const auto samples = rtt_under_load_series(server, 1, 3, 0.01, wrapping, kUdpProbeBasePort);
  ASSERT_EQ(samples.size(), 3u);
  for (const auto& x : samples) {
    EXPECT_GT(x.rx_Bps, 0.0);
    EXPECT_LE(x.rx_Bps, 0x20 / 0.001);  // 32 bytes over a span of at least 1 ms
    EXPECT_NEAR(x.tx_Bps / x.rx_Bps, 0x200 / 0x20, 1e-9);
    EXPECT_GT(x.rtt_ms, 0.0);
  }
}

TEST_F(ProbesLabTest, RouteAnswersFindTheGatewayAndTheLan) {
  const std::string router = lab::lab_addr("router");
  lab::ScopedNetns in_client("client");
  ASSERT_TRUE(in_client.ok()) << in_client.error();
  RouteAnswerCache cache;
  cache.install_default_resolver();
  EXPECT_EQ(cache.lookup(lab::lab_addr("server")), RouteAnswer::unknown);  // no gateways yet
  cache.refresh();
  EXPECT_TRUE(cache.gateways_changed);
  EXPECT_EQ(cache.gateways, std::vector<std::string>{router});
  EXPECT_EQ(cache.lookup(lab::lab_addr("server")), RouteAnswer::via_gateway);
  EXPECT_EQ(cache.lookup(router), RouteAnswer::on_link);
  EXPECT_EQ(cache.lookup("::ffff:bad"), RouteAnswer::unknown);
  const auto answer_of = make_route_answer_fn(&cache);
  EXPECT_EQ(answer_of(remote_addr_v4(ipv4_from_text(lab::lab_addr("isp")))), RouteAnswer::via_gateway);
  EXPECT_EQ(cache.lookups, 4);  // a text that does not parse still costs its lookup
  EXPECT_EQ(cache.unknowns, 1);
  EXPECT_EQ(cache.hits, 0);
  // The client's lab link: a veth, Ethernet framing, MTU 1500.
  const auto route = os::lookup_route(*os::IpAddr::parse(router));
  ASSERT_TRUE(route.ok());
  EXPECT_EQ(interface_medium(static_cast<int>(route.value.ifindex)), "wired");
  EXPECT_EQ(interface_mtu(static_cast<int>(route.value.ifindex)), 1500.0);
}

TEST_F(ProbesLabTest, FloodSinkRoutesThroughTheClientsDefaultGateway) {
  lab::ScopedNetns in_client("client");
  ASSERT_TRUE(in_client.ok()) << in_client.error();
  std::vector<std::string> trace;
  FloodTargetGuard guard([&](const std::string& line) { trace.push_back(line); });
  EXPECT_TRUE(guard.allow(lab::lab_addr("sink")));  // the isp drops it, as a real provider would
  EXPECT_FALSE(guard.allow(lab::lab_addr("server")));  // not a documentation address
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_NE(trace[0].find("not a documentation address"), std::string::npos) << trace[0];
}

// A home LAN in a public range (as IPv6 and some business LANs are): the router
// at TTL 1 answers from a public address and is the first hop of the survey.
class ProbesPublicLanLabTest : public lab::LabSuiteTest<ProbesPublicLanLabTest> {
 public:
  static lab::LabParams lab_params() {
    lab::LabParams p;
    p.extra_args = {"--lan", "public"};
    return p;
  }
};

TEST_F(ProbesPublicLanLabTest, HopSurveyListsAPublicRouterFirst) {
  const std::string server = lab::lab_addr("server");
  const std::string isp = lab::lab_addr("isp");
  const std::string router = lab::lab_addr("router");
  ScopedEnv targets(kPathProbeTargetsEnv, (isp + "," + server).c_str());
  lab::ScopedNetns in_client("client");
  ASSERT_TRUE(in_client.ok()) << in_client.error();
  const HopSurvey s = hop_survey(path_probe_targets(server), 5, false);
  EXPECT_EQ(hop_survey_text(s), "hops=[1:" + router + " echo 2:" + isp + " echo] dirs=" + server);
  const FirstPublicHop first = find_first_public_hop(server, 5, 2);
  EXPECT_EQ(first.ttl, 1);
  EXPECT_EQ(first.address, router);
}

class ProbesStrictLabTest : public lab::LabSuiteTest<ProbesStrictLabTest> {
 public:
  static lab::LabParams lab_params() { return lab::strict_icmp_line(); }
};

TEST_F(ProbesStrictLabTest, RateLimitedRouterLeavesProbesUnanswered) {
  const std::string server = lab::lab_addr("server");
  lab::ScopedNetns in_client("client");
  ASSERT_TRUE(in_client.ok()) << in_client.error();
  int answered = 0;
  for (int i = 0; i < kStrictRunProbes; ++i) {
    const auto port = static_cast<std::uint16_t>(kUdpProbeBasePort + i);
    if (udp_ttl_probe(server, 1, port, 0.2).ok) ++answered;
  }
  EXPECT_GT(answered, 0);
  EXPECT_LT(answered, kStrictRunProbes);
}

}  // namespace
}  // namespace lineest

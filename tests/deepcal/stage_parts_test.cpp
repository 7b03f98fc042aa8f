// The pure decisions of the early deep-calibration stages and of the budget
// planner, from their edge cases.
#include <gtest/gtest.h>

#include "lineest/deepcal/stage_parts.h"
#include "lineest/deepcal/stage_table.h"
#include "lineest/deepcal/stages.h"
#include "lineest/probes/probe_primitives.h"
#include "tests/support/temp_dir.h"

#include <sys/stat.h>

#include <fstream>

namespace lineest {
namespace {

// The decision helpers are called with literal inputs placed on both sides of each threshold, so a
// changed comparison or rounding shows up as one failed expectation. Most tests need no clock,
// socket or file: times are passed in as plain numbers. Two differ: the capture-helper test works
// on a real file in a temp directory, and the plan-refusal test builds a context and fills its
// line record step by step, so the order of its checks matters. The helper here builds the adapter
// rows for the first test.
AdapterRow row(const std::string& descr, const std::string& mac, bool route) {
  AdapterRow r;
  r.descr = descr;
  r.mac = mac;
  r.default_route = route;
  return r;
}

TEST(DeepCalPreflight, DistinctAdaptersKeepTheDefaultRouteRowPerMac) {
  // A Wi-Fi adapter and its filter row share a MAC: one distinct adapter, the route's row shown.
  const auto d = distinct_adapters({row("wifi filter", "aa", false), row("wifi", "aa", true), row("x", "_", false),
                                    row("y", "_", false)});
  // Four rows give three because only the two "aa" rows merge. The route's row replaces the filter
  // row in first place, so the order of first appearance holds. "_" is the text for an empty MAC
  // and must not count as a shared key.
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].descr, "wifi");
  EXPECT_EQ(d[1].descr, "x");
  EXPECT_EQ(d[2].descr, "y") << "adapters without a MAC are all distinct";
}

TEST(DeepCalPreflight, MarkersLinksAndBusyWindow) {
  EXPECT_TRUE(is_vpn_adapter("TAP-Windows Adapter V9"));
  EXPECT_TRUE(is_vpn_adapter("WireGuard Tunnel"));
  EXPECT_FALSE(is_vpn_adapter("Intel Ethernet"));
  os::LinkInfo wg;
  wg.kind = "wireguard";
  wg.virtual_kind = os::VirtualKind::wireguard;
  os::LinkInfo tap;
  tap.kind = "tun";
  tap.tun_is_tap = true;
  tap.virtual_kind = os::VirtualKind::tap;
  os::LinkInfo eth;
  eth.arphrd_type = 1;  // Ethernet
  eth.operstate = 6;
  EXPECT_TRUE(is_vpn_link(wg));
  EXPECT_FALSE(is_vpn_link(tap)) << "a tap device is a virtual machine's, not a tunnel";
  EXPECT_FALSE(is_vpn_link(eth));
  EXPECT_TRUE(adapter_listed(eth));
  EXPECT_EQ(adapter_medium(eth), "ethernet");
  eth.wireless = true;
  EXPECT_EQ(adapter_medium(eth), "wifi");
  eth.operstate = 2;
  EXPECT_FALSE(adapter_listed(eth));
  EXPECT_EQ(adapter_mac_text({0xd6, 0x08, 0x42}), "d6:08:42");
  EXPECT_EQ(adapter_mac_text({}), "_");
  // The rate times the window is compared with 65536 bytes: 140000 x 0.5 = 70000 is busy, while
  // 131072 x 0.5 lands exactly on the bar and is not.
  EXPECT_TRUE(line_busy_from(140000, 0.5));
  EXPECT_FALSE(line_busy_from(131072, 0.5)) << "65536 bytes is not above 65536";
  EXPECT_FALSE(line_busy_from(-1, 0.5));
  EXPECT_TRUE(is_cgn_address("100.72.1.1"));
  EXPECT_FALSE(is_cgn_address("100.128.0.1"));
}

TEST(DeepCalEnv, ThePacketMonitorIsTheCaptureHelperThisUserMayRun) {
  testing_support::TempDir dir;
  const std::string helper = dir.file("teqo-capture");
  {
    testing_support::ScopedEnv env("TEQO_CAPTURE_HELPER", helper.c_str());
    EXPECT_FALSE(pktmon_present()) << "not installed";
    // The temporary stream closes at the end of this statement, so the file exists before its mode
    // is set. The explicit modes keep the umask out of the result, and the three differing answers
    // require a fresh look at the file on each call.
    std::ofstream(helper) << "#!/bin/sh\n";
    ::chmod(helper.c_str(), 0644);
    EXPECT_FALSE(pktmon_present()) << "installed but not executable by this user";
    ::chmod(helper.c_str(), 0755);
    EXPECT_TRUE(pktmon_present());
  }
}

// The age is now minus the resolve time: 899 s passes, 900 s does not, and a negative age is
// refused too. A TTL of 0 means none was found, however fresh.
TEST(DeepCalTau, KnownTtlIsReusedForLessThan900Seconds) {
  EXPECT_TRUE(known_ttl_usable(3, 1000, 1899));
  EXPECT_FALSE(known_ttl_usable(3, 1000, 1900));
  EXPECT_FALSE(known_ttl_usable(3, 1000, 999)) << "resolved in the future";
  EXPECT_FALSE(known_ttl_usable(0, 1000, 1001));
}

TEST(DeepCalDprtt, ScanBaselineAndIdleTest) {
  // The lowest TTL with enough answers wins, not the one with the most: 3 is chosen although 4
  // answered more often. One answer is too few, and 0 reports that no TTL qualified.
  EXPECT_EQ(data_path_ttl({{2, 1}, {3, 3}, {4, 4}}), 3);
  EXPECT_EQ(data_path_ttl({{2, 1}, {3, 0}}), 0);
  EXPECT_EQ(scan_text({{2, 1}, {3, 3}}), "2:1,3:3");
  EXPECT_EQ(scan_text({}), "");
  EXPECT_EQ(dp_ttl_list(1), std::vector<int>{2});
  EXPECT_EQ(dp_ttl_list(5), (std::vector<int>{2, 3, 4, 5}));
  std::vector<double> twenty;
  // The samples go in descending, so the minimum and the percentiles come out right only if the
  // baseline sorts them. Position 17 fits 0.9 x 19 = 17.1 cut down; 0.9 x 20 = 18 would read 99.
  for (int i = 0; i < 20; ++i) twenty.push_back(100 - i);  // 81..100
  const DpBaseline b = dp_baseline(twenty);
  EXPECT_EQ(b.n, 20);
  EXPECT_DOUBLE_EQ(b.min_ms, 81);
  EXPECT_DOUBLE_EQ(b.p90_ms, 98) << "sorted position 17";
  EXPECT_DOUBLE_EQ(b.med_ms, 90.5);
  std::vector<double> eleven(twenty.begin(), twenty.begin() + 11);  // 90..100
  EXPECT_DOUBLE_EQ(dp_baseline(eleven).p90_ms, 99) << "sorted position 9";
  // The distance above the floor is counted in MADs, (31 - 28) / 1 = 3, and held at 0 below the
  // floor. Without a floor or a MAD it is -1, which the text below reports as no dispersion
  // estimate.
  EXPECT_DOUBLE_EQ(base_sigma(30, 0, 1), -1);
  EXPECT_DOUBLE_EQ(base_sigma(30, 28, 0), -1);
  EXPECT_DOUBLE_EQ(base_sigma(27, 28, 1), 0);
  EXPECT_DOUBLE_EQ(base_sigma(31, 28, 1), 3);
  EXPECT_EQ(idle_test_line(0, 1), "");
  EXPECT_EQ(idle_test_line(28, -1), "baseline vs seat minRTT floor 28.0ms: no dispersion estimate");
  EXPECT_EQ(idle_test_line(28, 0), "baseline vs seat minRTT floor 28.0ms: 0.0 MAD above");
  EXPECT_NE(idle_test_line(28, 3.0).find("NOT AN IDLE WINDOW (bar 3 MAD)"), std::string::npos);
}

TEST(DeepCalRxCbs, WireBytesOfTheEchoCeiling) {
  // With the 8-byte UDP header there are 64008 bytes to carry at 1480 per fragment, so 44
  // fragments with 20 bytes of IP header each: 64008 + 880 = 64888. A 1472-byte payload just fills
  // one packet.
  EXPECT_EQ(fragmented_udp_ip_bytes(64000, 1500), 64888);
  EXPECT_EQ(fragmented_udp_ip_bytes(1472, 1500), 1500);
  EXPECT_EQ(rx_cbs_bound_line(24000.7, 24508),
            "bound payload<=24001B wire<=24508B (server-less echo ceiling; deeper depth needs a sender)");
}

TEST(DeepCalTxBall, ChosenRateAndItsLine) {
  // The gap is taken against 12.5 MB/s, 2.5 / 12.5 = 20 %; against the smaller rate it would be 25
  // %. A missing rate gives -1, printed as n/a.
  EXPECT_DOUBLE_EQ(ballpark_disagree_pct(12500000, 10000000), 20);
  EXPECT_DOUBLE_EQ(ballpark_disagree_pct(0, 10000000), -1);
  EXPECT_EQ(tx_ball_line(12500000, "fast", 10000000, 20, 10000000),
            "ktrain=100Mbit/s regime=fast overflow=80Mbit/s disagree=20% chosen=80Mbit/s");
  EXPECT_EQ(tx_ball_line(0, "", 5000000, -1, 5000000),
            "ktrain=n/a(no valid epoch) regime=unknown overflow=40Mbit/s disagree=n/a chosen=40Mbit/s");
}

TEST(DeepCalOrganic, PriorObservationAgeAndCount) {
  OrganicObs o;
  o.informative_epochs = 3;
  o.last_t = 1000;
  EXPECT_TRUE(organic_prior_usable(o, 1899));
  EXPECT_FALSE(organic_prior_usable(o, 1900));
  o.informative_epochs = 2;
  EXPECT_FALSE(organic_prior_usable(o, 1001));
}

TEST(DeepCalPlanner, FormatRecentEstimateAndCosts) {
  EXPECT_EQ(format_bytes(1048576), "1.0MB");
  EXPECT_EQ(format_bytes(1023), "1023B");
  EXPECT_EQ(format_bytes(1536), "1.5KB");
  LineRecord rec;
  rec.line_est = {{10, 900}, {30, 950}};
  EXPECT_DOUBLE_EQ(recent_line_estimate(rec, 1000), 20);
  // A stale line estimate is passed over for the median of the ballparks, which takes at least
  // three of them.
  rec.line_est = {{10, -1000}};  // 2000 s old
  rec.ballpark = {{5, 900}, {7, 900}, {9, 900}};
  EXPECT_DOUBLE_EQ(recent_line_estimate(rec, 1000), 7);
  rec.ballpark.pop_back();
  EXPECT_DOUBLE_EQ(recent_line_estimate(rec, 1000), 0) << "two ballparks are no estimate";
  EXPECT_DOUBLE_EQ(ladder_cost_bytes(), 3808000);
  EXPECT_DOUBLE_EQ(stage_default_cost("nicfp"), 4 * 3808000.0);
  EXPECT_DOUBLE_EQ(stage_min_bytes("tau"), 0);
  EXPECT_DOUBLE_EQ(tx_cbs_cost_bytes(100000), 100000 * 1.125 * 18 * 0.5);
  // The ramp fills 75 % of the FIFO at the excess rate: 75000 bytes / 250000 bytes/s = 300 ms.
  EXPECT_DOUBLE_EQ(tx_ramp_duration_ms(100000, 1250000, 1000000), 300);
  // 3 s at 1 MB/s is 3000000 bytes, plus the 200000 passed last.
  EXPECT_DOUBLE_EQ(tx_timeline_cost_bytes(1000000, 4, 30, 10, 200000), 3200000);  // the 3 s cap
}

TEST(DeepCalPlanner, PlanGrantRefusals) {
  DeepCalOptions o;
  DeepCalCallbacks cb;
  DeepCalContext ctx(o, cb, {});
  const PlanGrant low = plan_grant("tx_ball", ctx, 0);
  EXPECT_FALSE(low.ok);
  EXPECT_EQ(low.reason, "budget: 0B available, this stage cannot produce a result below 1.0MB (structural minimum) "
                        "\u2014 skipped before spending");
  const PlanGrant tl = plan_grant("tx_timeline", ctx, 10e6);
  EXPECT_EQ(tl.reason, "no router FIFO Q measured yet \u2014 the timeline window cannot be sized");
  LineRecord& rec = ctx.line_record();
  rec.router_fifo.q_bytes = 60000;
  rec.router_fifo.method = "tail";
  // Two fresh ballparks are still no estimate, so the refusal moves on from the FIFO to the
  // missing rate. The single line estimate added next is enough to lift it.
  rec.ballpark = {{5, ctx.wall_seconds()}, {7, ctx.wall_seconds()}};
  EXPECT_EQ(plan_grant("tx_timeline", ctx, 10e6).reason,
            "no tx reference rate to size the flood (stage tx_ball abstained)");
  rec.line_est = {{1e6, ctx.wall_seconds()}};
  EXPECT_TRUE(plan_grant("tx_timeline", ctx, 10e6).ok);
  EXPECT_TRUE(plan_grant("tau", ctx, 0).ok) << "a stage without a minimum is not refused by the plan";
  EXPECT_TRUE(run_stage("nosuch", ctx).reason == "unknown stage");
}

}  // namespace
}  // namespace lineest

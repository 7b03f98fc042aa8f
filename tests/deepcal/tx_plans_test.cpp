// Flood sizing, the offer-ramp fit and the micro-burst rate: the worked cases.
#include <cmath>

#include <gtest/gtest.h>

#include "lineest/deepcal/echo_bursts.h"
#include "lineest/deepcal/tx_plans.h"

namespace lineest {
namespace {

TEST(TimelineSizing, WorkedCaseAndRefusals) {
  // 100 Mbit/s, a 64 KiB FIFO, 200 answers/s, 4 MiB: spacing 10 ms, need 65536,
  // delta = max(65536 x 12.5e6 / (4194304 - 65536), 65536 / 3) = 198.4e3.
  const TimelineSizing s = size_timeline_flood(12.5e6, 65536, 0, 200, 4194304, 0);
  ASSERT_TRUE(s.ok) << s.reason;
  EXPECT_DOUBLE_EQ(s.spacing_ms, 10);
  EXPECT_NEAR(s.delta_bps, 65536 * 12.5e6 / (4194304 - 65536), 1e-6);
  EXPECT_NEAR(s.flood_bps, 12.698e6, 1e3);
  EXPECT_NEAR(s.dur_s, 0.330, 0.001);
  EXPECT_EQ(s.markers, 33);

  struct Case {
    double ref, q, guess, te, budget, link;
    const char* reason;
  };
  const Case cases[] = {
      {0, 65536, 0, 200, 4194304, 0, "no tx reference rate"},
      {12.5e6, 0, 0, 200, 4194304, 0, "no measured router FIFO"},
      {12.5e6, 65536, 0, 0, 4194304, 0, "TE answer budget unmeasured"},
      {12.5e6, 65536, 0, 200, 0, 0, "no byte budget"},
      {12.5e6, 65536, 0, 200, 65536, 0, "byte budget below the queue's own capacity"},
      {12.5e6, 65536, 0, 200, 4194304, 100e6 / 8, "required flood rate exceeds the adapter link rate"},
      // A tiny FIFO cannot take eight marker spacings at the 3 s excess.
      {12.5e6, 1000, 300000, 200, 4194304, 0, "budget/time cap and marker-count floor leave no flood rate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(size_timeline_flood(c.ref, c.q, c.guess, c.te, c.budget, c.link).reason, c.reason);
  }
  EXPECT_TRUE(size_timeline_flood(12.5e6, 65536, 0, 200, 65537, 0).reason !=
              "byte budget below the queue's own capacity");
}

TEST(OfferRamp, Verdicts) {
  std::vector<std::pair<double, double>> pts;
  for (int i = 0; i < 4; ++i) pts.emplace_back(i, 10);
  EXPECT_FALSE(fit_offer_ramp(pts, 1e6, 10, 0.1).valid);  // four points
  pts.emplace_back(4, 10.75);
  const RampFit flat = fit_offer_ramp(pts, 1e6, 10, 0.25);  // span 0.75 = the bar
  EXPECT_TRUE(flat.valid);
  EXPECT_EQ(flat.verdict, "flat");

  // delay = 12 + 0.25 t: C = R / 1.25; the line meets the 10 ms baseline at t = -8 ms.
  pts.clear();
  for (int i = 0; i < 8; ++i) pts.emplace_back(i * 10.0, 12 + 0.25 * i * 10.0);
  const RampFit ramp = fit_offer_ramp(pts, 1.25e6, 10, 0.1);
  EXPECT_EQ(ramp.verdict, "ramp");
  EXPECT_NEAR(ramp.c_bps, 1e6, 1e-6);
  EXPECT_NEAR(ramp.t0_ms, -8, 1e-9);
  EXPECT_EQ(ramp.b_bytes, 0);

  for (auto& p : pts) p.second = 20 - 0.1 * p.first;
  EXPECT_EQ(fit_offer_ramp(pts, 1.25e6, 10, 0.1).verdict, "inconclusive");
}

TEST(MicroBurst, RateFromTicksAndLinkCap) {
  // 5000, 0, 3000, 2486 octets at 0..3 ms: three increments, the first one's bytes not counted.
  const std::vector<EchoCounterTick> ticks = {{0.000, 5000, 4}, {0.001, 0, 0}, {0.002, 3000, 2}, {0.003, 2486, 2}};
  const MicroBurstRate r = burst_rate_from_ticks(ticks, "byte", 1514);
  ASSERT_TRUE(r.ok);
  EXPECT_NEAR(r.rate_bps, (3000 + 2486) / 0.003, 1e-6);
  EXPECT_NEAR(r.span_us, 3000, 1e-9);
  EXPECT_EQ(r.incs, 3);
  // Packet mode needs a frame size.
  EXPECT_NEAR(burst_rate_from_ticks(ticks, "packet", 1514).rate_bps, 4 * 1514 / 0.003, 1e-6);
  EXPECT_FALSE(burst_rate_from_ticks({{0, 9000, 6}}, "byte", 1514).ok);  // a single flush
  EXPECT_EQ(ticks_until_bytes(ticks, 8000).size(), 3u);

  EXPECT_DOUBLE_EQ(link_rate_cap(1000, 1514), 125e6 * 1538 / 1514);
  EXPECT_EQ(link_rate_cap(0, 1514), 0);
}

TEST(BurstPassReference, ClampOnlyOnTolerant) {
  const std::vector<std::pair<std::string, double>> refs = {{"tx_stored", 12.5e6}, {"rx_hwm", 25e6}};
  const auto clamp = reference_clamp_check("tolerant", 18.75e6, refs);
  ASSERT_TRUE(clamp.has_value());
  EXPECT_EQ(clamp->first, "rx_hwm");
  EXPECT_FALSE(reference_clamp_check("shaped", 18.75e6, refs).has_value());
}

}  // namespace
}  // namespace lineest

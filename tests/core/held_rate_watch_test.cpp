/*
 * Tests a watch that remembers the highest rate a transfer held, separately for each direction.
 * feed drives it with simulated time, so nothing waits; held_Bps(false) answers for the first rate
 * given to step and held_Bps(true) for the second. The time has to advance without a long gap or a
 * step back, or the steady stretch begins anew.
 */
#include "lineest/core/held_rate_watch.h"

#include <gtest/gtest.h>

#include <functional>

namespace lineest {
namespace {

// One Mbit/s in bytes per second: 1,000,000 / 8.
constexpr double kMbit = 125000.0;
constexpr double kStep_s = 0.1;

// Feeds seconds_s of 0.1 s steps from t_s on, the rates given by rate(t).
double feed(HeldRateWatch& w, double t_s, double seconds_s, const std::function<double(double)>& rx,
            const std::function<double(double)>& tx) {
  // Adding 0.5 rounds to the nearest count, since a quotient that falls just short of a whole
  // number would lose a step in the cast. The first step is at t_s + 0.1 and the last at the
  // returned time, so chained calls never repeat a time.
  const int steps = static_cast<int>(seconds_s / kStep_s + 0.5);
  for (int i = 1; i <= steps; ++i) {
    const double t = t_s + i * kStep_s;
    w.step(rx(t), tx(t), t);
  }
  return t_s + steps * kStep_s;
}

std::function<double(double)> flat(double Bps) {
  return [Bps](double) { return Bps; };
}

TEST(HeldRateWatch, ATransferThatHoldsItsRateForTwoSecondsIsRemembered) {
  struct Case {
    const char* name;
    std::function<double(double)> rx;
    double seconds_s;
    double want_Bps;
  };
  // The wobble swings between 1.8 and 2.2 Mbit/s and counts as 2. The fetches change every second
  // and the ramp doubles every second, so neither holds a rate for two.
  const Case cases[] = {
      {"a steady 2.8 Mbit/s download", flat(2.8 * kMbit), 3.0, 2.8 * kMbit},
      {"1.5 s of it is too short", flat(2.8 * kMbit), 1.5, 0},
      {"steady with 10 % wobble", [](double t) { return (static_cast<int>(t * 10) % 2 ? 1.1 : 0.9) * 2 * kMbit; }, 3.0,
       2 * kMbit},
      {"web fetches: bursts and silence", [](double t) { return static_cast<int>(t) % 2 ? 4 * kMbit : 0.0; }, 8.0, 0},
      {"a ramp doubling every second", [](double t) { return 0.2 * kMbit * (1 << static_cast<int>(t)); }, 5.0, 0},
      {"below 100 kbit/s is no transfer", flat(0.05 * kMbit), 4.0, 0},
  };
  for (const Case& c : cases) {
    HeldRateWatch w;
    feed(w, 0, c.seconds_s, c.rx, flat(0));
    // The tolerance is 0.02 * 125000 + 1 = 2501 bytes per second.
    EXPECT_NEAR(w.held_Bps(false), c.want_Bps, 0.02 * kMbit + 1) << c.name;
    EXPECT_EQ(w.held_Bps(true), 0) << c.name;
  }
}

TEST(HeldRateWatch, KeepsTheHighestHeldRatePerDirectionUntilReset) {
  HeldRateWatch w;
  double t = feed(w, 0, 3, flat(2.8 * kMbit), flat(0.1 * kMbit));
  t = feed(w, t, 3, flat(0), flat(0.76 * kMbit));
  t = feed(w, t, 3, flat(1 * kMbit), flat(0));
  EXPECT_NEAR(w.held_Bps(false), 2.8 * kMbit, 1);
  EXPECT_NEAR(w.held_Bps(true), 0.76 * kMbit, 1);
  w.reset();
  EXPECT_EQ(w.held_Bps(false), 0);
  EXPECT_EQ(w.held_Bps(true), 0);
}

TEST(HeldRateWatch, AStepAcrossAPauseStartsAfresh) {
  // 1.5 s steady, a 3 s pause (a probe or a capture held the loop), 1.5 s steady:
  // no two seconds were seen in one piece.
  HeldRateWatch w;
  double t = feed(w, 0, 1.5, flat(2 * kMbit), flat(0));
  t += 3;
  w.step(2 * kMbit, 0, t);
  feed(w, t, 1.5, flat(2 * kMbit), flat(0));
  EXPECT_EQ(w.held_Bps(false), 0);
  // A clock that steps back judges nothing either.
  HeldRateWatch back;
  t = feed(back, 10, 1.5, flat(2 * kMbit), flat(0));
  // feed ended at 11.5 s, so this step comes at 6.5 s.
  back.step(2 * kMbit, 0, t - 5);
  feed(back, t - 5, 1.5, flat(2 * kMbit), flat(0));
  EXPECT_EQ(back.held_Bps(false), 0);
}

}  // namespace
}  // namespace lineest

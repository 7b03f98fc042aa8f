// The Wi-Fi guards: the air-burst floor and its widening, the falling-onset fit
// and its history, the signal latch, the dp-RTT test, and the epoch step's
// state and transition notes on a scripted radio.
#include "lineest/decisions/wifi_guards.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "lineest/decisions/guard_state.h"
#include "lineest/estimator/real_estimator.h"
#include "lineest/estimator/rx_members.h"
#include "lineest/os/clock.h"
#include "tests/support/temp_dir.h"

namespace lineest {
namespace {

constexpr double Mbit = 1e6;  // bits/s
constexpr double kT0 = 1'700'000'000.0;
constexpr int kPhyVht = 8;
constexpr int kPhyHt = 7;

// Ticks every gap_us starting at start_us, each carrying bytes.
PollSeries ticks(int n, std::int64_t gap_us, std::int64_t bytes, std::int64_t start_us = 1'000'000) {
  PollSeries s;
  for (int i = 0; i < n; ++i) {
    s.t_us.push_back(start_us + i * gap_us);
    s.octets.push_back(bytes);
    s.pkts.push_back(1);
    s.late.push_back(0);
  }
  return s;
}

TEST(WifiGuardPieces, AirBurstFloor) {
  struct Row {
    const char* why;
    int phy;
    double gap_us;
    double floor_us;
  };
  const Row rows[] = {
      {"11ac: two PPDUs at the TXOP limit", kPhyVht, 1500, 16320},
      {"11ac: 8 slow ticks win", kPhyVht, 2500, 20000},
      {"11n: two HT PPDUs", kPhyHt, 0, 20000},
      {"legacy or unknown", 0, 1000, 65536},
  };
  for (const Row& r : rows) EXPECT_DOUBLE_EQ(air_burst_floor_us(r.phy, r.gap_us, {2, 8, -1}), r.floor_us) << r.why;
  const double floor = air_burst_floor_us(kPhyVht, 1500, {2, 8, -1});
  EXPECT_TRUE(wifi_veto_state_from({true, 15000, floor}).below_air_floor);
  EXPECT_FALSE(wifi_veto_state_from({true, 20000, floor}).below_air_floor);
  EXPECT_EQ(wifi_veto_state_from({false, 15000, floor}), WifiVetoState{});
  // Depth 100,000 B at 400 Mbit/s PHY over a 100 Mbit/s line drains in 2667 us: below the 11ac floor.
  EXPECT_DOUBLE_EQ(widen_air_floor_us(16320, 100000, 0, 400 * Mbit, 100 * Mbit), 16320);
  EXPECT_DOUBLE_EQ(widen_air_floor_us(0, 100000, 0, 400 * Mbit, 100 * Mbit), 2667);
  EXPECT_DOUBLE_EQ(widen_air_floor_us(16320, 100000, 40, 400 * Mbit, 100 * Mbit), 40000);
  EXPECT_DOUBLE_EQ(widen_air_floor_us(16320, 100000, 0, 100 * Mbit, 100 * Mbit), 16320);  // no spare air rate
  EXPECT_DOUBLE_EQ(tick_span_us(ticks(1, 1000, 1)), 0);
  EXPECT_DOUBLE_EQ(median_tick_gap_us(ticks(4, 1500, 1)), 1500);
}

TEST(WifiGuardPieces, FallingOnsetFit) {
  // Rates 300, 255, 210, 165, 120 Mbit/s at 1 ms ticks: 1 ms x rate / 8 bytes per tick.
  PollSeries falling = ticks(6, 1000, 0);
  const double mbits[] = {300, 255, 210, 165, 120};
  for (int i = 0; i < 5; ++i) falling.octets[i + 1] = static_cast<std::int64_t>(mbits[i] * Mbit / 8 / 1000);
  const FallingOnsetFit f = falling_onset_fit(tick_rate_series(falling), 100 * Mbit, {5, 2.0, 0.1});
  EXPECT_TRUE(f.falling);
  EXPECT_STREQ(f.text, "falling onset above line");
  EXPECT_NEAR(f.onset_bps, 300 * Mbit, 1e3);
  // 105 Mbit/s throughout: not over 1.1 x the line.
  const PollSeries flat = ticks(6, 1000, static_cast<std::int64_t>(105 * Mbit / 8 / 1000));
  EXPECT_STREQ(falling_onset_fit(tick_rate_series(flat), 100 * Mbit, {5, 2.0, 0.1}).text, "not over line");
  EXPECT_STREQ(falling_onset_fit(tick_rate_series(ticks(4, 1000, 1)), 100 * Mbit, {5, 2.0, 0.1}).text,
               "too few ticks");
  EXPECT_STREQ(falling_onset_fit(tick_rate_series(flat), 0, {5, 2.0, 0.1}).text, "no line reference");
  // A rising window over the line.
  PollSeries rising = falling;
  std::reverse(rising.octets.begin() + 1, rising.octets.end());
  EXPECT_STREQ(falling_onset_fit(tick_rate_series(rising), 100 * Mbit, {5, 2.0, 0.1}).text, "not falling");
}

TEST(WifiGuardPieces, RepeatedOnsetWithinHalfAnHour) {
  const OnsetHistoryParams p{4, 2, 1800};
  std::vector<OnsetMark> h;
  push_onset_history(h, kT0, true, p);
  EXPECT_FALSE(repeated_onset(h, kT0, p));
  push_onset_history(h, kT0 + 20 * 60, true, p);
  EXPECT_TRUE(repeated_onset(h, kT0 + 20 * 60, p));
  std::vector<OnsetMark> late;
  push_onset_history(late, kT0, true, p);
  push_onset_history(late, kT0 + 31 * 60, true, p);
  EXPECT_FALSE(repeated_onset(late, kT0 + 31 * 60, p));
  // Only the newest four count.
  for (int i = 1; i <= 4; ++i) push_onset_history(h, kT0 + 20 * 60 + i, false, p);
  EXPECT_EQ(h.size(), 4u);
  EXPECT_FALSE(repeated_onset(h, kT0 + 20 * 60 + 4, p));
}

TEST(WifiGuardPieces, SignalLatchAndDpRttTest) {
  const SignalParams p{35, 15};
  bool latched = false;
  struct Step {
    double quality;
    bool poor;
  };
  for (const Step s : {Step{34, true}, Step{49, true}, Step{50, false}, Step{35, false}}) {
    latched = signal_poor(latched, s.quality, true, true, p);
    EXPECT_EQ(latched, s.poor) << s.quality;
  }
  EXPECT_FALSE(signal_poor(true, 10, true, false, p));  // unusable snapshot: not poor
  // Median 17, MAD 2, baseline 10, k 3, floor 5: margin 6, 17 > 16.
  const std::vector<std::pair<double, double>> samples = {{1, 15}, {2, 17}, {3, 19}, {9, 90}};
  const DpRttInflation d = dprtt_inflation_test(samples, 0, 5, 10, 0, true, 3, 5);
  EXPECT_TRUE(d.above);
  EXPECT_EQ(d.n, 3);
  EXPECT_DOUBLE_EQ(d.margin_ms, 6);
  EXPECT_DOUBLE_EQ(d.inflation_ms, 7);
  EXPECT_STREQ(dprtt_inflation_test(samples, 0, 5, 10, 0, false, 3, 5).text,
               "not rx-dominant (own-upload excluded)");
  EXPECT_STREQ(dprtt_inflation_test(samples, 0, 5, 0, 0, true, 3, 5).text, "no idle baseline");
  EXPECT_STREQ(dprtt_inflation_test(samples, 20, 30, 10, 0, true, 3, 5).text, "no fresh probe in window");
}

struct FakeRadio : WifiRadio {
  FakeRadio() {
    link.is_wifi = true;
    link.connected = true;
    link.generation = WifiGeneration::ac11;
    link.signal_quality = 80;
  }
  WifiLinkInfo link;
  WifiEvents block;
  int counter = 0;
  int reads = 0;
  int event_counter() override { return counter; }
  WifiEvents events() override { return block; }
  WifiLinkInfo read_link(int) override {
    ++reads;
    return link;
  }
};

class WifiGuardStep : public ::testing::Test {
 protected:
  void SetUp() override {
    settings(true, true);
    auto r = std::make_unique<FakeRadio>();
    radio = r.get();
    g.radio = std::move(r);
    g.link_wireless = true;
    g.rx_link_Bps = 50e6;  // 400 Mbit/s
  }
  void TearDown() override { settings(true, true); }
  void settings(bool drain, bool signal) {
    lineest::Setup s = est.setup();
    s.wifi_drain_guard = drain;
    s.wifi_signal_gate = signal;
    est.setSetup(s);
  }
  // A 15 ms 11ac window (below the 16.32 ms floor) or a 30 ms one.
  void run(bool short_window, double t, double line_bps = 0) {
    const PollSeries s = short_window ? ticks(11, 1500, 1000) : ticks(21, 1500, 1000);
    est.wifi_guards(s, line_bps, true, t, [this](const std::string& n) { notes.push_back(n); });
  }
  RealEstimator est{Config{}};
  DecisionGuardState& g = est.guard_state();
  FakeRadio* radio = nullptr;
  std::vector<std::string> notes;
};

TEST_F(WifiGuardStep, DrainGuardAnnouncesTransitionsOnlyAndWiredClears) {
  run(true, kT0);
  run(true, kT0 + 1);
  EXPECT_TRUE(g.wifi_veto.below_air_floor);
  run(false, kT0 + 2);
  g.link_wireless = false;
  run(true, kT0 + 3);
  run(true, kT0 + 4);
  EXPECT_EQ(g.wifi_veto, WifiVetoState{});
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "wifi-drain-guard: window below the air-burst floor \xE2\x80\x94 line raises held (11ac)",
                       "wifi-drain-guard: clear \xE2\x80\x94 raises re-enabled",
                   }));
  run(true, kT0 + 5);  // wired and nothing held: silent
  g.link_wireless = true;
  run(true, kT0 + 6);
  g.link_wireless = false;
  run(true, kT0 + 7);
  EXPECT_EQ(notes.back(), "wifi-drain-guard: clear \xE2\x80\x94 raises re-enabled (seat now wired)");
  EXPECT_EQ(notes.size(), 4u);
}

TEST_F(WifiGuardStep, DrainGuardOffStillComputesTheState) {
  settings(false, true);
  run(true, kT0);
  EXPECT_TRUE(g.wifi_veto.below_air_floor);
  EXPECT_TRUE(notes.empty());
}

TEST_F(WifiGuardStep, SignalGateNotesEachChangeAndLinkReadsAreSpaced) {
  const struct {
    std::uint32_t quality;
    double t;
    bool poor;
  } steps[] = {{34, 0, true}, {49, 5, true}, {50, 10, false}, {20, 12, false}};
  for (const auto& s : steps) {
    radio->link.signal_quality = s.quality;
    run(false, kT0 + s.t);
    EXPECT_EQ(g.signal_poor, s.poor) << s.quality;
  }
  EXPECT_EQ(radio->reads, 3);  // the read at +12 s waits for +15 s
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "wifi-signal-gate: signal poor (quality 34) \xE2\x80\x94 line raises held",
                       "wifi-signal-gate: signal recovered (quality 50) \xE2\x80\x94 raises re-enabled",
                   }));
}

TEST_F(WifiGuardStep, LearnedDepthWidensTheFloorOnce) {
  g.buffer_depth.bytes = 100000;
  g.buffer_depth.method = "passive_drain";
  g.buffer_depth.worst_excursion_ms = 40;
  run(false, kT0, 100 * Mbit);  // 30 ms window, 40 ms floor
  run(false, kT0 + 1, 100 * Mbit);
  EXPECT_TRUE(g.wifi_veto.below_air_floor);
  ASSERT_GE(notes.size(), 1u);
  EXPECT_EQ(notes[0].rfind("wifi-drain-guard: window floor widened by the learned buffer depth (16 -> 40 ms) "
                           "\xE2\x80\x94 ",
                           0),
            0u);
  EXPECT_EQ(std::count_if(notes.begin(), notes.end(),
                          [](const std::string& n) { return n.find("floor widened") != std::string::npos; }),
            1);
}

TEST_F(WifiGuardStep, OwnRadioScanInTheWindowAndTheResetForgetsIt) {
  const std::int64_t now = qpc_now_us();
  radio->block.present = true;
  radio->block.last_scan_us = now - 10'000;
  radio->counter = 1;
  // The scan came 1 s after the window ended: inside the 3 s that count.
  const PollSeries s = ticks(21, 1500, 1000, now - 1'040'000);
  est.wifi_guards(s, 0, true, kT0, [this](const std::string& n) { notes.push_back(n); });
  EXPECT_TRUE(g.wifi_veto.radio_scan);
  EXPECT_EQ(notes.back(),
            "wifi-drain-guard: own-radio scan/roam across the window \xE2\x80\x94 line raises held (11ac)");
  g.onset_windows_seen = 3;
  g.air_floor_widened_logged = true;
  SaturationGuardState& sat = est.rx_members().sat;
  sat.idle_baseline_ms = 20;
  sat.idle_mad_ms = 2;
  sat.cert = {true, 12, 80e6};
  est.reset_guard_state();
  // The saturation guard's idle dp-RTT baseline and certificate go with the other guards' state.
  EXPECT_EQ(sat.idle_baseline_ms, 0);
  EXPECT_EQ(sat.idle_mad_ms, 0);
  EXPECT_FALSE(sat.cert.certified);
  EXPECT_EQ(g.wifi_veto, WifiVetoState{});
  EXPECT_FALSE(g.drain_raises_held);
  EXPECT_EQ(g.onset_windows_seen, 0);
  EXPECT_FALSE(g.wifi_events_valid);
  EXPECT_TRUE(g.air_floor_widened_logged);  // kept across the reset
  // A window 5 s before the scan is untouched by it.
  EXPECT_FALSE(radio->block.overlaps(now - 5'100'000, now - 5'000'000, now, {3'000'000, 8'000'000, 200'000}));
}

TEST_F(WifiGuardStep, FittedWindowsFeedTheWarmupCounterAndTheOnsetHistory) {
  // Falling 300 -> 120 Mbit/s twice over a 100 Mbit/s line.
  PollSeries s = ticks(6, 1000, 0);
  const double mbits[] = {300, 255, 210, 165, 120};
  for (int i = 0; i < 5; ++i) s.octets[i + 1] = static_cast<std::int64_t>(mbits[i] * Mbit / 8 / 1000);
  const auto note = [this](const std::string& n) { notes.push_back(n); };
  est.wifi_guards(s, 100 * Mbit, true, kT0, note);
  EXPECT_FALSE(g.wifi_veto.falling_onset);
  est.wifi_guards(s, 100 * Mbit, true, kT0 + 60, note);
  EXPECT_TRUE(g.wifi_veto.falling_onset);
  EXPECT_EQ(g.onset_windows_seen, 2);
  est.wifi_guards(s, 0, true, kT0 + 120, note);  // no line: no fit
  EXPECT_EQ(g.onset_windows_seen, 2);
  EXPECT_TRUE(g.wifi_veto.falling_onset);
}

// The active dp-RTT depth reading lands in the seat record, which other threads
// read under the main mutex: while a reader holds it, the estimator thread must
// not change the record. The radio's event read (just before the merge) lets the
// reader take the mutex at that point of the step.
TEST(WifiGuardDepth, TheActiveReadingWaitsForAReaderOfTheSeatRecord) {
  testing_support::TempDir dir;
  testing_support::ScopedEnv env{"TEQO_CONFIG_DIR", dir.path().c_str()};
  struct GateRadio : FakeRadio {
    std::mutex m;
    std::condition_variable cv;
    bool at_merge = false;
    bool reader_holds = false;
    int event_counter() override {
      std::unique_lock lock(m);
      at_merge = true;
      cv.notify_all();
      cv.wait(lock, [this] { return reader_holds; });
      return counter;
    }
  };
  RealEstimator est{Config{}};
  DecisionGuardState& g = est.guard_state();
  auto owned = std::make_unique<GateRadio>();
  GateRadio& radio = *owned;
  g.radio = std::move(owned);
  g.link_wireless = true;
  g.rx_link_Bps = 50e6;  // 400 Mbit/s of air over a 100 Mbit/s line
  g.active_depth_armed = true;
  g.hooks.rx_dprtt_certificate = [](const PollSeries&, bool, const std::function<void(const std::string&)>&) {
    DpRttInflation d;
    d.above = true;
    d.inflation_ms = 8;
    return std::optional<DpRttInflation>(d);
  };
  est.line_store().select("nic", "gw");
  const auto depth_bytes = [](const LineStore& store) {
    const auto it = store.seat.find(seat_key("nic", "gw"));
    return it == store.seat.end() ? 0.0 : it->second.buffer_depth.bytes;
  };

  std::thread step([&] { est.wifi_guards(ticks(21, 1500, 1000), 100 * Mbit, true, kT0, [](const std::string&) {}); });
  {
    std::unique_lock lock(radio.m);
    radio.cv.wait(lock, [&] { return radio.at_merge; });
  }
  double bytes_while_held = -1;
  est.read_store_locked([&](const LineStore& store) {
    {
      std::lock_guard lock(radio.m);
      radio.reader_holds = true;
    }
    radio.cv.notify_all();
    // Time for an unguarded merge to land; a guarded one waits for this reader.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    bytes_while_held = depth_bytes(store);
  });
  step.join();
  EXPECT_EQ(bytes_while_held, 0) << "the seat record changed while a reader held the main mutex";
  double bytes_after = 0;
  est.read_store_locked([&](const LineStore& store) { bytes_after = depth_bytes(store); });
  EXPECT_DOUBLE_EQ(bytes_after, 8e-3 * 100 * Mbit / 8);  // 8 ms at the line rate: 100,000 B
}

}  // namespace
}  // namespace lineest

// The shared-line monitor with scripted probes and a manual clock: its probes,
// baselines, confirmation bursts, re-checks, meter verdicts, and its thread.
#include "lineest/gateway/shared_line_monitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

namespace lineest {
namespace {

using namespace std::chrono_literals;

// Time moves only when the monitor waits; each wait also yields for a moment so
// a running thread does not spin.
class ManualClock final : public Clock {
 public:
  std::int64_t monotonic_ns() override { return now_ms_.load() * 1'000'000; }
  std::int64_t unix_ms() override { return now_ms_.load(); }
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double seconds,
                const std::function<bool()>& stop) override {
    {
      std::lock_guard g(m_);
      waits_s.push_back(seconds);
    }
    now_ms_ += static_cast<std::int64_t>(seconds * 1000.0);
    return cv.wait_for(lock, 1ms, stop);
  }
  void sleep_until_ns(std::int64_t deadline_ns) override {
    now_ms_ = std::max(now_ms_.load(), deadline_ns / 1'000'000);
  }
  void advance_ms(std::int64_t ms) { now_ms_ += ms; }
  std::vector<double> waits() {
    std::lock_guard g(m_);
    return waits_s;
  }

 private:
  std::atomic<std::int64_t> now_ms_{1'700'000'000'000};
  std::mutex m_;
  std::vector<double> waits_s;
};

// Scripted answers: RTTs in ms, or nothing (no answer).
struct ScriptedLine {
  std::atomic<double> dp_ms{12.0};
  std::atomic<double> echo_ms{12.0};
  std::atomic<int> dp_probes{0};
  std::atomic<int> echoes{0};
  std::vector<int> ports;  // monitor thread only while it runs
  SharedLineProbes probes() {
    SharedLineProbes p;
    p.udp_ttl = [this](const std::string& target, int ttl, int port, double timeout_s) -> std::optional<double> {
      EXPECT_EQ(target, "198.18.0.50");
      EXPECT_EQ(ttl, 3);
      EXPECT_EQ(timeout_s, 1.0);
      ports.push_back(port);
      ++dp_probes;
      const double v = dp_ms.load();
      return v > 0 ? std::optional<double>(v) : std::nullopt;
    };
    p.echo = [this](const std::string& address, int ttl, int timeout_ms, int payload) -> std::optional<double> {
      EXPECT_EQ(address, "198.18.0.9");
      EXPECT_EQ(ttl, 64);
      EXPECT_EQ(timeout_ms, 1000);
      EXPECT_EQ(payload, 32);
      ++echoes;
      const double v = echo_ms.load();
      return v > 0 ? std::optional<double>(v) : std::nullopt;
    };
    return p;
  }
};

SharedLinePath udp_path() { return {"198.18.0.9", 0x090012c6, 2, "198.18.0.50", 3}; }
SharedLinePath icmp_path() { return {"198.18.0.9", 0x090012c6, 2, "198.18.0.50", 0}; }

class SharedLineMonitorTest : public ::testing::Test {
 protected:
  std::unique_ptr<SharedLineMonitor> make(SharedLinePath path, SharedLineSettings s = {}) {
    return std::make_unique<SharedLineMonitor>(path, s, probe_mutex_, log_, line_.probes(), clock_);
  }
  // A newest idle sample in the ping log, stamped now.
  void idle_sample(double ms) { log_.add(clock_->unix_ms(), ms, false); }
  // The text after the clock of a verdict line.
  static std::string after_clock(const std::string& line) { return line.size() > 8 ? line.substr(8) : line; }

  std::mutex probe_mutex_;
  PingLog log_;
  ScriptedLine line_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

TEST_F(SharedLineMonitorTest, BurstRateAndLengthAreHeldWithinBounds) {
  struct Case {
    const char* name;
    double busy_hz, busy_secs;
    double want_hz, want_secs;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {"below the floors", 1, 2, 5, 5},
      {"inside", 12, 10, 12, 10},
      {"1000 Hz for 60 s would send 60 000 probes per burst", 1000, 60, 20, 30},
      {"NaN takes the floors", nan, nan, 5, 5},
      {"infinity takes the caps", std::numeric_limits<double>::infinity(), 1e308, 20, 30},
  };
  for (const auto& c : cases) {
    SharedLineSettings s;
    s.share_busy_hz = c.busy_hz;
    s.share_busy_secs = c.busy_secs;
    auto m = make(udp_path(), s);
    EXPECT_EQ(m->rise_hz(), c.want_hz) << c.name;
    EXPECT_EQ(m->busy_secs(), c.want_secs) << c.name;
  }
  SharedLineSettings off;
  off.share_idle_secs = 0;
  EXPECT_FALSE(make(udp_path(), off)->enabled());
  // The capped settings bound one confirmation burst: 30 s x 20 Hz probes per path.
  SharedLineSettings huge;
  huge.share_busy_hz = 1000;
  huge.share_busy_secs = 60;
  auto m = make(udp_path(), huge);
  m->set_baselines(12, 0.5, 12, 0.5);
  line_.dp_ms = 40;
  line_.echo_ms = 40;
  m->evaluate();
  EXPECT_EQ(line_.dp_probes.load(), 600);
  EXPECT_EQ(line_.echoes.load(), 600);
  m->evaluate();
  EXPECT_TRUE(m->line_shared());
}

TEST_F(SharedLineMonitorTest, ProbePortsCycleThroughSixtyFourPorts) {
  auto m = make(udp_path());
  for (int i = 0; i < 65; ++i) (void)m->probe_rtt_ms();
  ASSERT_EQ(line_.ports.size(), 65u);
  EXPECT_EQ(line_.ports[0], 33434);
  EXPECT_EQ(line_.ports[1], 33435);
  EXPECT_EQ(line_.ports[63], 33497);
  EXPECT_EQ(line_.ports[64], 33434);
  EXPECT_EQ(log_.samples().size(), 65u);  // every answered probe lands in the ping log
}

TEST_F(SharedLineMonitorTest, BaselineBurstEndsAtAHeldProbeMutex) {
  auto m = make(udp_path());
  {
    std::lock_guard held(probe_mutex_);
    EXPECT_FALSE(m->establish_baseline(true));
    EXPECT_TRUE(m->establish_baseline(false));  // a periodic re-baseline changes nothing
  }
  EXPECT_EQ(line_.dp_probes.load(), 0);
  EXPECT_FALSE(m->idle_baseline_ms());
}

TEST_F(SharedLineMonitorTest, InitialBaselineLineNamesThePath) {
  auto udp = make(udp_path());
  ASSERT_TRUE(udp->establish_baseline(true));
  EXPECT_EQ(line_.dp_probes.load(), 20);
  EXPECT_EQ(line_.echoes.load(), 20);  // an echo baseline beside the UDP one
  EXPECT_EQ(udp->idle_baseline_ms(), 12.0);
  EXPECT_EQ(udp->status_text(),
            "    shared-line monitor: idle dp-RTT 12 ms (MAD 0, via UDP-TTL-3 198.18.0.9); probe every 10s, detect "
            "5 Hz on rise");
  auto icmp = make(icmp_path());
  ASSERT_TRUE(icmp->establish_baseline(true));
  EXPECT_EQ(icmp->status_text(),
            "    shared-line monitor: idle dp-RTT 12 ms (MAD 0, via ICMP hop 198.18.0.9); probe every 10s, detect "
            "5 Hz on rise");
}

// B = 12, M = 0.5, k = 4, floor = 1: margin(M) = 2 ms, so a newest idle sample
// of 14.5 ms starts a confirmation burst and 13.9 ms does not.
TEST_F(SharedLineMonitorTest, NewestHighSampleStartsAConfirmationBurst) {
  struct Case {
    const char* name;
    double newest_ms;
    bool expect_burst;
  };
  const Case cases[] = {{"14.5 ms is above 12 + 2", 14.5, true}, {"13.9 ms is inside the margin", 13.9, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PingLog log;
    ScriptedLine line;
    line.echo_ms = 30.0;  // the ICMP-only path probes with echoes
    SharedLineSettings s;
    s.share_recompare_secs = 1e12;  // no periodic re-baseline in this pass
    SharedLineMonitor m(icmp_path(), s, probe_mutex_, log, line.probes(), clock_);
    m.set_baselines(12.0, 0.5, std::nullopt, 0);
    log.add(clock_->unix_ms(), c.newest_ms, false);
    m.pass();  // the log is fresh: no background probe
    EXPECT_FALSE(m.line_shared()) << "one burst is a suspicion, not a verdict";
    EXPECT_EQ(line.echoes.load(), c.expect_burst ? 25 : 0);  // 5 s at 5 Hz
    m.pass();  // the burst's samples are the newest: a second burst, 5 s after the first
    EXPECT_EQ(m.line_shared(), c.expect_burst);
    EXPECT_EQ(line.echoes.load(), c.expect_burst ? 50 : 0);
  }
}

TEST_F(SharedLineMonitorTest, ConfirmationVerdictLines) {
  struct Case {
    const char* name;
    SharedLinePath path;
    double dp_ms, echo_ms;
    const char* expect;
  };
  const Case cases[] = {
      {"data path rises on a UDP path", udp_path(), 30, 12,
       "  line shared: uplink (housemate uploading) — data-path RTT 30 ms vs idle 12 ms"},
      {"only the echo burst finds a pattern", udp_path(), 12, 40,
       "  line shared: downstream (housemate downloading) — data-path RTT 40 ms vs idle 11 ms"},
      {"both paths rise", udp_path(), 30, 40,
       "  line shared: up+download (housemate up/download) — data-path RTT 30 ms vs idle 12 ms"},
      {"ICMP-only path", icmp_path(), 0, 30, "  line shared: path RTT — data-path RTT 30 ms vs idle 12 ms (ICMP-only path)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PingLog log;
    ScriptedLine line;
    line.dp_ms = c.dp_ms;
    line.echo_ms = c.echo_ms;
    SharedLineMonitor m(c.path, {}, probe_mutex_, log, line.probes(), clock_);
    m.set_baselines(12.0, 0.5, 11.0, 0.5);
    m.evaluate();
    EXPECT_FALSE(m.line_shared());
    m.evaluate();  // the pattern persists in a second burst
    EXPECT_TRUE(m.line_shared());
    EXPECT_TRUE(m.housemate_shared());
    EXPECT_FALSE(m.jitter_verdict());
    EXPECT_EQ(after_clock(m.status_text()), c.expect);
  }
}

TEST_F(SharedLineMonitorTest, WifiHoldOrTooFewSamplesChangeNothing) {
  auto m = make(icmp_path());
  m->set_baselines(12.0, 0.5, std::nullopt, 0);
  line_.echo_ms = 40;
  m->set_wifi_hold(true);
  m->evaluate();
  EXPECT_EQ(line_.echoes.load(), 0);
  m->set_wifi_hold(false);
  line_.echo_ms = 0;  // no answers
  m->evaluate();
  EXPECT_FALSE(m->line_shared());
}

// A rise verdict clears once an idle window of 3 sits back at the baseline.
TEST_F(SharedLineMonitorTest, RiseVerdictClearsWhenTheRttIsBackAtIdle) {
  auto m = make(icmp_path());
  m->set_baselines(12.0, 0.5, std::nullopt, 0);
  line_.echo_ms = 30;
  m->evaluate();
  m->evaluate();
  ASSERT_TRUE(m->line_shared());
  clock_->advance_ms(1000);
  idle_sample(12.0);
  m->detect(12.0, 0.5, true);  // the window of 3 still holds two of the burst's 30 ms samples
  EXPECT_TRUE(m->line_shared());
  for (double v : {11.5, 12.0}) {
    clock_->advance_ms(1000);
    idle_sample(v);
  }
  m->detect(12.0, 0.5, true);
  EXPECT_FALSE(m->line_shared());
  EXPECT_EQ(after_clock(m->status_text()), "  line no longer shared: RTT back to idle baseline");
}

// A jitter verdict needs two consecutive clean re-checks 2.5 s apart; a noisy
// one in between restarts the count.
TEST_F(SharedLineMonitorTest, JitterVerdictNeedsTwoConsecutiveCleanRechecks) {
  // Cycling 8, 12, 16 ms: median 12, MAD 4 > margin(0.5) = 2 -> jittering, not rising.
  std::atomic<int> n{0};
  SharedLineProbes jitter;
  std::atomic<bool> noisy{true};
  jitter.echo = [&](const std::string&, int, int, int) -> std::optional<double> {
    if (!noisy) return 12.0;
    constexpr double kCycle_ms[] = {8.0, 12.0, 16.0};
    return kCycle_ms[n++ % 3];
  };
  SharedLineMonitor jm(icmp_path(), {}, probe_mutex_, log_, jitter, clock_);
  jm.set_baselines(12.0, 0.5, std::nullopt, 0);
  jm.evaluate();
  jm.evaluate();
  ASSERT_TRUE(jm.line_shared());
  ASSERT_TRUE(jm.jitter_verdict());
  const auto recheck = [&](bool is_noisy) {
    noisy = is_noisy;
    clock_->advance_ms(2500);
    jm.detect(12.0, 0.5, true);
  };
  recheck(false);
  recheck(true);   // restarts the clean count
  recheck(false);
  EXPECT_TRUE(jm.line_shared());
  jm.detect(12.0, 0.5, true);  // within 2.5 s of the last re-check: nothing happens
  EXPECT_TRUE(jm.line_shared());
  recheck(false);
  EXPECT_FALSE(jm.line_shared());
  EXPECT_EQ(after_clock(jm.status_text()), "  line no longer shared: jitter settled to idle");
}

TEST_F(SharedLineMonitorTest, WanMeterVerdictSetsAfterThreePassesAndClearsAfterThreeIdle) {
  auto m = make(udp_path());
  SharedLineInputs in;
  in.own_rx = 50000;
  in.wan_rx = 150000;
  in.rx_line = 1000000;
  in.wan_present = true;
  in.busy_threshold = 1e6;  // own traffic is not busy
  m->set_inputs([&] { return in; });
  EXPECT_TRUE(m->cross_check_wan_meter(12, 0.5, false));
  EXPECT_TRUE(m->cross_check_wan_meter(12, 0.5, false));
  EXPECT_FALSE(m->line_shared());
  EXPECT_TRUE(m->cross_check_wan_meter(12, 0.5, false));
  EXPECT_TRUE(m->line_shared());
  EXPECT_TRUE(m->wan_shared());
  EXPECT_EQ(after_clock(m->status_text()), "  line shared: downstream (gateway WAN meter) — other devices ~0.8 Mbit/s");
  // Idle twice, busy once (restores the count), then three idle passes clear it.
  in.wan_rx = 50000;
  EXPECT_TRUE(m->cross_check_wan_meter(12, 0.5, false));
  EXPECT_TRUE(m->cross_check_wan_meter(12, 0.5, false));
  in.wan_rx = 150000;
  EXPECT_TRUE(m->cross_check_wan_meter(12, 0.5, false));
  in.wan_rx = 50000;
  EXPECT_TRUE(m->cross_check_wan_meter(12, 0.5, false));
  EXPECT_TRUE(m->cross_check_wan_meter(12, 0.5, false));
  EXPECT_TRUE(m->line_shared());
  EXPECT_TRUE(m->cross_check_wan_meter(12, 0.5, false));
  EXPECT_FALSE(m->line_shared());
  EXPECT_EQ(after_clock(m->status_text()), "  gateway WAN meter: other devices idle");
  EXPECT_FALSE(m->cross_check_wan_meter(12, 0.5, false));  // the RTT logic owns the pass again
}

TEST_F(SharedLineMonitorTest, LanTrafficSetsAfterThreePassesAndClearsAtOnce) {
  auto m = make(udp_path());
  SharedLineInputs in;
  in.own_rx = 5e6;
  in.wan_rx = 1e5;
  in.wan_present = true;
  in.busy_threshold = 1e6;
  m->set_inputs([&] { return in; });
  m->set_lan_flows(2);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(m->cross_check_wan_meter(12, 0.5, true));
  EXPECT_TRUE(m->lan_shared());
  EXPECT_TRUE(m->line_shared());
  EXPECT_FALSE(m->housemate_shared());
  EXPECT_EQ(after_clock(m->status_text()),
            "  line shared: local network (LAN) traffic — own NIC bytes exceed the gateway WAN meter (2 LAN flow(s))");
  in.own_rx = 0;
  EXPECT_TRUE(m->cross_check_wan_meter(12, 0.5, false));
  EXPECT_FALSE(m->line_shared());
  EXPECT_EQ(after_clock(m->status_text()), "  local network (LAN) traffic ended");
}

// Our own upload through a lumpy meter: the rates disagree pass by pass, the
// byte totals over the meter's reads do not, and no LAN verdict follows; a LAN
// copy shows in the totals too.
TEST_F(SharedLineMonitorTest, LanTrafficComparesBytesOverTheMetersOwnReads) {
  auto m = make(udp_path());
  SharedLineInputs in;
  in.own_tx = 1e6;
  in.wan_tx = 2e5;  // the meter's read landed between two bursts of the upload
  in.wan_present = true;
  in.busy_threshold = 125000;
  in.wan_span = {3, 1, 3e4, 2.9e6, 3e4, 2.7e6};
  m->set_inputs([&] { return in; });
  for (int i = 0; i < 6; ++i) m->cross_check_wan_meter(12, 0.5, true);
  EXPECT_FALSE(m->lan_shared());
  EXPECT_FALSE(m->line_shared());
  // While no span of our own bytes exists beside the meter (a capture, a
  // silence of the reads) the rates are not compared either.
  in.wan_span.seconds = -1;
  for (int i = 0; i < 6; ++i) m->cross_check_wan_meter(12, 0.5, true);
  EXPECT_FALSE(m->line_shared());
  in.wan_span = {3, 1, 3e4, 2.9e6 + 12e6, 3e4, 2.7e6};
  m->set_lan_flows(1);
  for (int i = 0; i < 3; ++i) m->cross_check_wan_meter(12, 0.5, true);
  EXPECT_TRUE(m->lan_shared());
  EXPECT_FALSE(m->wan_shared());
}

// Own bytes beyond the meter's with no LAN flow of ours: the router's counters
// lag ours (seen during uploads), not LAN traffic.
TEST_F(SharedLineMonitorTest, CounterLagWithoutLanFlowsIsNoLanTraffic) {
  auto m = make(udp_path());
  SharedLineInputs in;
  in.own_tx = 5e6;
  in.wan_tx = 3e6;
  in.wan_present = true;
  in.busy_threshold = 125000;
  in.wan_span = {3, 1, 3e4, 15e6, 3e4, 9e6};  // 6 MB behind over 3 s
  m->set_inputs([&] { return in; });
  for (int i = 0; i < 6; ++i) m->cross_check_wan_meter(12, 0.5, true);
  EXPECT_FALSE(m->lan_shared());
  EXPECT_FALSE(m->line_shared());
}

// A verdict needs its pattern in two bursts at least 4 s apart: one burst that
// met a passing spike (a fetch of ours, a moment of cross traffic) is forgotten
// once a burst finds the line idle.
TEST_F(SharedLineMonitorTest, AVerdictMustPersist) {
  auto m = make(icmp_path());
  m->set_baselines(12.0, 0.5, std::nullopt, 0);
  line_.echo_ms = 30;
  m->evaluate();
  EXPECT_FALSE(m->line_shared());
  line_.echo_ms = 12;
  m->evaluate();
  line_.echo_ms = 30;
  m->evaluate();  // a fresh suspicion, not the second sighting of the first
  EXPECT_FALSE(m->line_shared());
  m->evaluate();
  EXPECT_TRUE(m->line_shared());
}

// A raised RTT seen by one confirmation burst is a suspicion others can read
// (a line without a WAN meter has no other witness of a housemate) until a
// clean burst, the verdict, or a minute without a second sighting ends it.
TEST_F(SharedLineMonitorTest, ASuspicionShowsUntilItsVerdictOrAMinute) {
  auto m = make(icmp_path());
  m->set_baselines(12.0, 0.5, std::nullopt, 0);
  EXPECT_FALSE(m->rtt_suspected());
  line_.echo_ms = 30;
  m->evaluate();
  EXPECT_TRUE(m->rtt_suspected());
  EXPECT_FALSE(m->housemate_shared());
  line_.echo_ms = 12;
  m->evaluate();
  EXPECT_FALSE(m->rtt_suspected()) << "a clean burst ends it";
  line_.echo_ms = 30;
  m->evaluate();
  clock_->advance_ms(61'000);
  EXPECT_FALSE(m->rtt_suspected()) << "a minute without a second sighting";
  m->evaluate();  // afresh
  EXPECT_TRUE(m->rtt_suspected());
  m->evaluate();
  EXPECT_TRUE(m->housemate_shared());
  EXPECT_FALSE(m->rtt_suspected()) << "the verdict stands in its place";
}

// Seen on an unshared line: "line shared: uplink (housemate uploading) —
// data-path RTT 52 ms vs idle 70 ms". A wide window around a median far below
// the baseline renews the baseline instead.
TEST_F(SharedLineMonitorTest, RttBelowIdleRenewsTheBaseline) {
  std::atomic<int> n{0};
  SharedLineProbes wide;
  wide.echo = [&](const std::string&, int, int, int) -> std::optional<double> {
    constexpr double kCycle_ms[] = {46.0, 52.0, 58.0};
    return kCycle_ms[n++ % 3];
  };
  SharedLineMonitor m(icmp_path(), {}, probe_mutex_, log_, wide, clock_);
  m.set_baselines(70.0, 0.5, std::nullopt, 0);
  for (int i = 0; i < 3; ++i) m.evaluate();
  EXPECT_FALSE(m.line_shared());
  EXPECT_EQ(m.detection_baseline_ms(), 52.0);
  EXPECT_EQ(m.status_text(), "    shared-line monitor: idle dp-RTT fell to 52 ms (MAD 6); baseline renewed");
}

// Our own short fetches between two reads of the live rates: the interface's
// recent bytes say the line was ours, and those samples judge nothing.
TEST_F(SharedLineMonitorTest, SamplesDuringRecentOwnTrafficAreNotIdle) {
  auto m = make(icmp_path());
  m->set_baselines(12.0, 0.5, std::nullopt, 0);
  SharedLineInputs in;
  in.busy_threshold = 125000;
  in.own_recent = 2e6;  // a 300 kB fetch in the last moments
  m->set_inputs([&] { return in; });
  line_.echo_ms = 30;  // the fetch's queue
  for (int i = 0; i < 3; ++i) m->evaluate();
  EXPECT_FALSE(m->line_shared());
}

// A browser loading pages (1.5 s of fetches, then a short read) beside a
// confirmation burst. The live rates see a page only a tenth of a second after
// it began, so the probe out at its start was kept as idle, with the page's
// queue in it; between pages only one more sample passed, and two such samples
// read as "jittering" (seen as "line shared: uplink (housemate uploading) —
// data-path RTT 22 ms vs idle 19 ms" on an unshared line). Judged against the
// interface's byte history, every sample near a page is ours. A housemate's
// queue, there between our pages too, is still found.
TEST_F(SharedLineMonitorTest, SamplesOurOwnPagesTouchedAreNotIdle) {
  struct Case {
    const char* name;
    std::int64_t page_every_ms;
    double others_ms;  // the housemate's queue, 0 without one
    bool judge_by_history;
    bool expect_shared;
  };
  const Case cases[] = {
      {"the live rates alone keep each page's first sample", 3300, 0, false, true},
      {"the byte history shows it was ours", 3300, 0, true, false},
      {"a housemate's queue between our pages", 5000, 18, true, true},
  };
  constexpr std::int64_t kPage_ms = 1500;
  constexpr std::int64_t kReadLag_ms = 150;  // the live rates follow the interface this much later
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t t0 = clock_->unix_ms();
    // A page of ours overlaps [a, b].
    const auto page_in = [&](std::int64_t a, std::int64_t b) {
      const std::int64_t k = std::max<std::int64_t>(0, (b - t0) / c.page_every_ms);
      for (std::int64_t i = std::max<std::int64_t>(0, k - 1); i <= k; ++i) {
        const std::int64_t start = t0 + i * c.page_every_ms;
        if (start <= b && start + kPage_ms >= a) return true;
      }
      return false;
    };
    SharedLineProbes probes;
    probes.echo = [&](const std::string&, int, int, int) -> std::optional<double> {
      const std::int64_t now = clock_->unix_ms();
      return 12.0 + c.others_ms + (page_in(now, now) ? 18.0 : 0.0);
    };
    PingLog log;
    SharedLineMonitor m(icmp_path(), {}, probe_mutex_, log, probes, clock_);
    m.set_baselines(12.0, 0.5, std::nullopt, 0);
    m.set_inputs([&] {
      SharedLineInputs in;
      in.busy_threshold = 125000;
      const std::int64_t now = clock_->unix_ms();
      in.own_recent = page_in(now - 1500, now - kReadLag_ms) ? 2e6 : 0;
      return in;
    });
    if (c.judge_by_history) {
      m.set_own_traffic([&](std::int64_t from, std::int64_t to) {
        return OwnPeak{page_in(from, to) ? 2e6 : 0.0, to <= clock_->unix_ms() - 100};
      });
    }
    for (int i = 0; i < 4; ++i) m.evaluate();
    EXPECT_EQ(m.line_shared(), c.expect_shared);
  }
}

// The estimator's own pings are marked loaded only above the capture trigger:
// one that met a fetch of ours below it is judged by the byte history, and its
// high RTT starts no confirmation burst.
TEST_F(SharedLineMonitorTest, APingInOurOwnFetchStartsNoBurst) {
  for (const bool ours : {true, false}) {
    SCOPED_TRACE(ours ? "our fetch" : "nothing of ours");
    PingLog log;
    ScriptedLine line;
    SharedLineSettings s;
    s.share_recompare_secs = 1e12;
    SharedLineMonitor m(icmp_path(), s, probe_mutex_, log, line.probes(), clock_);
    m.set_baselines(12.0, 0.5, std::nullopt, 0);
    m.set_inputs([] {
      SharedLineInputs in;
      in.busy_threshold = 125000;
      return in;
    });
    const std::int64_t fetch_ms = clock_->unix_ms();
    m.set_own_traffic([&](std::int64_t from, std::int64_t to) {
      return OwnPeak{ours && from <= fetch_ms && to >= fetch_ms ? 3e6 : 0.0, true};
    });
    clock_->advance_ms(200);
    log.add(clock_->unix_ms(), 40.0, false);
    m.pass();
    EXPECT_EQ(line.echoes.load(), ours ? 0 : 25);
  }
}

// Idle bursts that scatter by a few ms (a busy machine, a jittery first hop)
// lift the margin: a 3 ms rise over such a path starts no burst; a queue of
// tens of ms still does.
TEST_F(SharedLineMonitorTest, IdleSpreadLiftsTheMargin) {
  std::atomic<int> n{0};
  std::atomic<double> offset{0};
  SharedLineProbes scatter;
  scatter.echo = [&](const std::string&, int, int, int) -> std::optional<double> {
    constexpr double kCycle_ms[] = {19, 19, 23, 19, 19, 24, 19, 19, 19, 19};  // median 19, MAD 0, a tail
    return kCycle_ms[n++ % 10] + offset.load();
  };
  PingLog log;
  SharedLineSettings s;
  s.share_recompare_secs = 1e12;
  SharedLineMonitor m(icmp_path(), s, probe_mutex_, log, scatter, clock_);
  ASSERT_TRUE(m.establish_baseline(true));
  EXPECT_NEAR(m.idle_spread(), 4.1, 1e-9);
  const int probes_after_baseline = n.load();
  for (double v : {21.5, 22.0, 22.5, 22.0}) {  // 3 ms above the 19 ms median
    clock_->advance_ms(1000);
    log.add(clock_->unix_ms(), v, false);
  }
  m.pass();
  EXPECT_EQ(n.load(), probes_after_baseline) << "no confirmation burst";
  offset = 30;  // a housemate's queue
  for (double v : {50.0, 51.0, 52.0, 50.0}) {
    clock_->advance_ms(1000);
    log.add(clock_->unix_ms(), v, false);
  }
  m.pass();
  m.pass();
  EXPECT_TRUE(m.line_shared());
}

TEST_F(SharedLineMonitorTest, BusyPathVerdict) {
  struct Case {
    const char* name;
    bool wan_present;
    int lan_flows;
    bool expect_set;
  };
  const Case cases[] = {
      {"wired, no meter: RTT rises under modest own traffic", false, 0, true},
      {"no meter and LAN flows: own traffic never feeds it", false, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PingLog log;
    ScriptedLine line;
    SharedLineMonitor m(udp_path(), {}, probe_mutex_, log, line.probes(), clock_);
    SharedLineInputs in;
    in.own_rx = 2e6;  // busy, but under half of the 10e6 line
    in.busy_threshold = 1e6;
    in.rx_line = 10e6;
    in.tx_line = 2e6;
    in.wan_present = c.wan_present;
    m.set_inputs([&] { return in; });
    m.set_lan_flows(c.lan_flows);
    for (double v : {30.0, 31.0, 30.5, 30.0}) {
      clock_->advance_ms(200);
      log.add(clock_->unix_ms(), v, true);
    }
    for (int i = 0; i < 3; ++i) (void)m.cross_check_wan_meter(12, 0.5, true);
    EXPECT_EQ(m.busy_path_shared(), c.expect_set);
    if (c.expect_set) {
      EXPECT_EQ(after_clock(m.status_text()),
                "  line shared (concurrent with our own traffic): path RTT — data-path RTT 30 ms vs idle 12 ms");
      // Quiet again: an idle window without a pattern clears it.
      in.own_rx = 0;
      for (double v : {12.0, 12.5, 12.0, 11.5}) {
        clock_->advance_ms(1000);
        log.add(clock_->unix_ms(), v, false);
      }
      EXPECT_TRUE(m.cross_check_wan_meter(12, 0.5, false));
      EXPECT_FALSE(m.line_shared());
      EXPECT_EQ(after_clock(m.status_text()), "  busy-path cleared: data-path RTT back to idle baseline");
    }
  }
}

// A periodic re-baseline that finds the RTT above the old baseline keeps it and
// reports a rise.
TEST_F(SharedLineMonitorTest, RebaselineRiseKeepsTheBaseline) {
  auto m = make(udp_path());
  m->set_baselines(12.0, 0.5, 12.0, 0.5);
  line_.dp_ms = 25;
  EXPECT_TRUE(m->establish_baseline(false));
  EXPECT_FALSE(m->line_shared()) << "a suspicion until it persists";
  EXPECT_TRUE(m->establish_baseline(false));  // 8 s later (two 20-probe bursts at 5 Hz)
  EXPECT_TRUE(m->line_shared());
  EXPECT_EQ(m->detection_baseline_ms(), 12.0);
  EXPECT_EQ(after_clock(m->status_text()), "  line shared: uplink (housemate uploading) — data-path RTT 25 ms vs idle 12 ms");
}

// The thread: the initial baseline retries at 60, 120, 240, 300, 300 s while the
// probe mutex is held, and says so once; stop joins it.
TEST_F(SharedLineMonitorTest, ThreadRetriesTheBaselineWithBackoff) {
  auto m = make(udp_path());
  std::unique_lock held(probe_mutex_);
  m->start();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (clock_->waits().size() < 5 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  m->stop();
  const auto waits = clock_->waits();
  ASSERT_GE(waits.size(), 5u);
  EXPECT_EQ(std::vector<double>(waits.begin(), waits.begin() + 5), (std::vector<double>{60, 120, 240, 300, 300}));
  EXPECT_EQ(m->status_text(),
            "    shared-line monitor: could not establish an idle RTT baseline (line busy) — deferred, will retry");
  m->stop();  // idempotent
}

// Time moves only when the monitor waits, and a wait returns at once, until the
// test names a point to stop at: a condition checked at every wait. The monitor
// thread then parks in that wait until the test resumes it or stops the monitor,
// so the test reads the monitor while its thread stands still. Every reading of
// the clock also runs the test's check (the monitor reads it between its steps).
class GatedClock final : public Clock {
 public:
  std::function<void()> on_read;  // set before the thread starts

  std::int64_t unix_ms() override {
    if (on_read) on_read();
    return now_ms_.load();
  }
  std::int64_t monotonic_ns() override { return now_ms_.load() * 1'000'000; }
  void sleep_until_ns(std::int64_t deadline_ns) override {
    now_ms_ = std::max(now_ms_.load(), deadline_ns / 1'000'000);
  }
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double seconds,
                const std::function<bool()>& stop) override {
    park(lock, cv, seconds, stop);
    return stop();
  }
  void park(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double seconds,
            const std::function<bool()>& stop) {
    now_ms_ += static_cast<std::int64_t>(seconds * 1000.0);
    std::function<bool()> stop_here;
    {
      std::lock_guard g(m_);
      stop_here = stop_here_;
    }
    if (!stop_here || !stop_here()) return;
    {
      std::lock_guard g(m_);
      ++parks_;
      resume_ = false;
    }
    parked_cv_.notify_all();
    // The monitor's stop() notifies cv; a resume is seen at the next turn.
    while (!stop()) {
      {
        std::lock_guard g(m_);
        if (resume_) break;
      }
      cv.wait_for(lock, 1ms, stop);
    }
  }
  // The thread parks at the first wait where stop_here() holds.
  void park_when(std::function<bool()> stop_here) {
    std::lock_guard g(m_);
    stop_here_ = std::move(stop_here);
  }
  int parks() {
    std::lock_guard g(m_);
    return parks_;
  }
  // Waits until the thread has parked more than `count` times. The limit only
  // turns a monitor that never gets there into a failure instead of a hang.
  bool await_park(int count) {
    std::unique_lock lk(m_);
    return parked_cv_.wait_for(lk, 60s, [&] { return parks_ > count; });
  }
  void resume() {
    std::lock_guard g(m_);
    resume_ = true;
  }

 private:
  std::atomic<std::int64_t> now_ms_{1'700'000'000'000};
  std::mutex m_;
  std::condition_variable parked_cv_;
  std::function<bool()> stop_here_;
  int parks_ = 0;
  bool resume_ = false;
};

// The thread end to end: baseline, then the line gets busy and the published
// flag turns on; a reader that sees the flag always finds the status line that
// explains it; stop ends a parked thread.
TEST_F(SharedLineMonitorTest, ThreadDetectsARiseAndStops) {
  auto clock = std::make_shared<GatedClock>();
  auto m = std::make_unique<SharedLineMonitor>(udp_path(), SharedLineSettings{}, probe_mutex_, log_, line_.probes(),
                                               clock);
  SharedLineInputs in;  // idle own traffic
  in.busy_threshold = 1e6;
  m->set_inputs([&] { return in; });
  std::atomic<int> flag_before_status{0};
  clock->on_read = [&] {
    if (m->line_shared() && m->status_text().find("  line shared: ") == std::string::npos) ++flag_before_status;
  };

  clock->park_when([&] { return m->idle_baseline_ms().has_value(); });
  m->start();
  ASSERT_TRUE(clock->await_park(0));
  EXPECT_EQ(*m->idle_baseline_ms(), 12.0);
  EXPECT_FALSE(m->line_shared());

  line_.dp_ms = 40;
  line_.echo_ms = 40;
  clock->park_when([&] { return m->line_shared(); });
  clock->resume();
  ASSERT_TRUE(clock->await_park(1));
  EXPECT_NE(m->status_text().find("  line shared: "), std::string::npos) << m->status_text();
  EXPECT_EQ(flag_before_status.load(), 0);
  m->stop();
  EXPECT_EQ(clock->parks(), 2);
}

TEST_F(SharedLineMonitorTest, DisabledMonitorStartsNoThread) {
  SharedLineSettings s;
  s.share_idle_secs = 0;
  auto m = make(udp_path(), s);
  m->start();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(line_.dp_probes.load(), 0);
  m->stop();
}

}  // namespace
}  // namespace lineest

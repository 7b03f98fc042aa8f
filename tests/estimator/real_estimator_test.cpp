#include "lineest/estimator/real_estimator.h"
#include "lineest/sched/rx_ladder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <netinet/tcp.h>
#include <sys/socket.h>

#include "lineest/base/cancel.h"
#include "lineest/base/manual_clock.h"
#include "lineest/estimator/epoch_evaluation.h"
#include "lineest/estimator/epoch_record.h"
#include "lineest/os/clock.h"
#include "lineest/store/data_files.h"
#include "lineest/store/files.h"
#include "lineest/store/line_store.h"
#include "tests/support/temp_dir.h"
#include "tests/support/veltrac_standin.h"

namespace lineest {
namespace {

using namespace std::chrono_literals;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// A scripted interface: its counters grow at rx_Bps / tx_Bps of the estimator's
// (manual) clock.
struct FakeLine {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::atomic<double> rx_Bps{0};
  std::atomic<double> tx_Bps{0};
  std::atomic<int> echoes{0};
  std::atomic<int> polls{0};
  std::mutex m;
  double rx_octets = 0;
  double tx_octets = 0;
  std::int64_t last_ns = clock->monotonic_ns();

  std::mutex id_m;
  std::string gateway = "198.18.0.1";  // "" : no default route
  std::string line_key = "11:22:33:44:55:66";  // the gateway's hardware address
  std::atomic<bool> link_up{true};
  LineIdentity identity() {
    std::lock_guard lock(id_m);
    return LineIdentity{"aa:bb:cc:00:00:07", line_key, gateway, 7};
  }

  IfCounters read() {
    std::lock_guard lock(m);
    const std::int64_t now = clock->monotonic_ns();
    const double dt = static_cast<double>(now - last_ns) / 1e9;
    last_ns = now;
    rx_octets += rx_Bps * dt;
    tx_octets += tx_Bps * dt;
    IfCounters c;
    c.in_octets = static_cast<std::uint32_t>(static_cast<std::uint64_t>(rx_octets));
    c.out_octets = static_cast<std::uint32_t>(static_cast<std::uint64_t>(tx_octets));
    c.ok = true;
    return c;
  }
};

// A capture's paced poll over the scripted line, play() setting its rates
// before each read; its waits end when the estimator stops, as the real
// capture's do.
PacedPoll played_capture(FakeLine& line, const std::function<void()>& play, const PollStop& stop,
                         double duration_s) {
  PollSource src;
  src.now_us = [&line] { return line.clock->monotonic_us(); };
  src.read = [&](PollCounterRead& r) {
    play();
    const IfCounters k = line.read();
    r.in_octets = k.in_octets;
    r.out_octets = k.out_octets;
    return true;
  };
  src.cancelled = [] { return cancel_requested(); };
  src.wait = [&line](std::int64_t deadline_us, std::int64_t now_us) {
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    line.clock->wait_for(lock, cv, static_cast<double>(deadline_us - now_us) / 1e6,
                         [] { return cancel_requested(); });
    return true;
  };
  src.stop = stop;
  return paced_counter_poll_with(src, PaceTimerKind::plain, duration_s, 10000.0);
}

// A seat whose idle dp-RTT baseline (8 ms) a start before stored: the upload's
// RTT sampler is eligible on it.
bool store_idle_dp_baseline(FakeLine& line) {
  LineStore store = LineStore::load(line_store_path());
  const LineIdentity id = line.identity();
  store.select(id.nic, id.line);
  SeatRecord& seat = RealEstimator::current_seat_record(store);
  seat.dp_base_min = 7.5;
  seat.dp_base_med = 8.0;
  seat.dp_base_mad = 0.4;
  seat.dp_base_t = 1700000000;
  return store.save() == StoreSaveResult::written;
}

EstimatorDeps fake_deps(FakeLine& line) {
  EstimatorDeps d;
  d.meter_watches = true;  // the fake line's router counts its WAN bytes: nobody else is on it unseen
  d.clock = line.clock;
  d.read_counters = [&line](int) { return line.read(); };
  d.paced_poll = [&line](int, double duration_s, double period_us) {
    if (period_us > 0) ++line.polls;  // the burst's paced capture, not the unpaced cadence read before it
    line.clock->sleep_for(duration_s);
    return PacedPoll{};
  };
  d.echo = [&line](const std::string&, int, int, int) -> std::optional<double> {
    ++line.echoes;
    return 12.5;
  };
  d.udp_probe = [](const std::string&, int, int, double) -> std::optional<double> { return std::nullopt; };
  d.choose_interface = [] { return 7; };
  d.identify = [&line](int) { return line.identity(); };
  d.link_max_Bps = [](int) { return 125e6; };
  d.link_state = [&line](int) { return std::pair<bool, std::string>{line.link_up.load(), "fake7"}; };
  d.skip_hop_search = true;
  d.veltrac_install = VeltracInstall{"", "", "veltracs.service", {}};  // no shaper product, no systemctl
  return d;
}

// Collects what the callbacks deliver. Its waits let the estimator's clock run
// (at most the timeout's span of it) until what they wait for arrived.
struct Collector {
  std::shared_ptr<ManualClock> clock;
  std::mutex m;
  std::condition_variable cv;
  std::vector<Sample> samples;
  std::vector<std::string> lines;
  EstimatorCallbacks callbacks() {
    EstimatorCallbacks cb;
    cb.on_sample = [this](const Sample& s) {
      std::lock_guard lock(m);
      samples.push_back(s);
      cv.notify_all();
    };
    cb.on_log = [this](const std::string& l) {
      std::lock_guard lock(m);
      lines.push_back(l);
      cv.notify_all();
    };
    return cb;
  }
  bool wait_line(const std::string& needle, std::chrono::milliseconds timeout) {
    return clock->run_until([&] { return count_lines(needle) > 0; }, seconds(timeout));
  }
  // The start-up publishes once it has identified the line; later samples follow.
  bool wait_samples(std::size_t n, std::chrono::milliseconds timeout) {
    return clock->run_until(
        [&] {
          std::lock_guard lock(m);
          return samples.size() >= n;
        },
        seconds(timeout));
  }
  static double seconds(std::chrono::milliseconds d) { return std::chrono::duration<double>(d).count(); }
  std::size_t count_lines(const std::string& needle) {
    std::lock_guard lock(m);
    std::size_t n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }
};

class RealEstimatorTest : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedEnv env_{"TEQO_CONFIG_DIR", dir_.path().c_str()};
  FakeLine line_;
  Config config_ = [] {
    Config c;
    c.sat_probe_host = "198.18.0.1";  // never used: the hop search is off and probes are fakes
    c.burst = 0.3;
    c.cooldown = 0.2;
    return c;
  }();
  std::unique_ptr<RealEstimator> make() { return std::make_unique<RealEstimator>(config_, fake_deps(line_)); }
  ManualClock& clock() { return *line_.clock; }
};

TEST_F(RealEstimatorTest, FreshRecords) {
  auto est = make();
  EXPECT_EQ(est->caps(), (Caps{"off", "not_probed", "counters", true}));
  EXPECT_EQ(est->adapterInfo().teqo_shape, -1);
  lineest::Setup s = est->setup();
  s.etw_elevate = false;
  est->setSetup(s);
  EXPECT_FALSE(est->caps().can_grant);
}

TEST_F(RealEstimatorTest, AFailedStoreSaveIsKeptForTheSetupScreenUntilASaveLands) {
  auto est = make();
  est->line_store() = LineStore::load(line_store_path());
  est->line_store().select("nic", "gw");
  std::filesystem::create_directories(line_store_path());  // no file can replace a folder
  est->persist("rx", 0, 1e6, 0, 0);
  est->persist("rx", 0, 1e6, 0, 0);
  const std::string fault = est->storeSaveFault();
  EXPECT_NE(fault.find("could not be saved (write_failed: "), std::string::npos) << fault;
  const auto lines = est->readTrace(50);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("line store: could not be saved") != std::string::npos; }),
            1)
      << "traced once per cause";

  std::filesystem::remove(line_store_path());
  est->persist("rx", 0, 1e6, 0, 0);
  EXPECT_EQ(est->storeSaveFault(), "");
  EXPECT_TRUE(std::filesystem::is_regular_file(line_store_path()));
}

TEST_F(RealEstimatorTest, RefreshCapsRecomputesTheReason) {
  auto est = make();
  // No capture helper is installed where the unit tests run: no grant is offered.
  EXPECT_EQ(est->refreshCaps(true), (Caps{"off", "grant_declined", "counters", false}));
  lineest::Setup s = est->setup();
  s.etw_elevate = false;
  est->setSetup(s);
  // The page's revert after a decline: the declined answer is not repeated.
  EXPECT_EQ(est->refreshCaps(false), (Caps{"off", "not_consented", "counters", false}));
  s.etw_elevate = true;
  est->setSetup(s);
  EXPECT_EQ(est->refreshCaps(false), (Caps{"off", "not_in_group", "counters", false}));
  const auto lines = est->readTrace(50);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("etw tier: off (grant_declined); flow source: counters") != std::string::npos;
  }));
}

TEST_F(RealEstimatorTest, SetSetupWithSameSettingsStillSavesAndLogs) {
  auto est = make();
  est->setSetup(est->setup());
  EXPECT_EQ(read_file(settings_path()), settings_text(est->setup()));
  const auto lines = est->readTrace(10);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("] setup updated"), std::string::npos);
  // The settings reach the next estimator through settings.json.
  lineest::Setup s = est->setup();
  s.trigger_mbit = 33;
  est->setSetup(s);
  EXPECT_EQ(make()->setup().trigger_mbit, 33);
}

TEST_F(RealEstimatorTest, ShaperStatusReachesTheTraceAndTheAdapterView) {
  testing_support::VeltracStandIn tool;
  testing_support::ManualWait wait;
  EstimatorDeps d = fake_deps(line_);
  d.veltrac_install = tool.install();
  d.veltrac_wait = wait.fn();
  auto est = std::make_unique<RealEstimator>(config_, std::move(d));
  Collector col{line_.clock};
  est->start(col.callbacks());
  ASSERT_TRUE(col.wait_line("veltrac: v12.1 build 205 detected, traffic shaping off", 5s));
  ASSERT_TRUE(col.wait_line("veltrac labels (label only): max rx 100.0 / max tx-acked 20.0", 5s));
  EXPECT_EQ(col.count_lines("veltrac stats: maxrx=12.5m maxtxacked=2.5M"), 1u);
  // The adapter view copies the shaper's fields on the once-a-second step, a
  // little after the trace lines: wait for the copy rather than racing it.
  auto adapter_when = [&](auto ready) {
    clock().run_until([&] { return ready(est->adapterInfo()); }, 5.0);
    return est->adapterInfo();
  };
  AdapterInfo a = adapter_when([](const AdapterInfo& i) { return i.teqo_present; });
  EXPECT_TRUE(a.teqo_present);
  EXPECT_TRUE(a.teqo_service);
  EXPECT_EQ(a.teqo_version, "12.1");
  EXPECT_EQ(a.teqo_build, "205");
  EXPECT_EQ(a.teqo_shape, 0);

  tool.set_state(1);
  ASSERT_TRUE(wait.poll_once());
  ASSERT_TRUE(col.wait_line("veltrac: traffic shaping now ON (was off)", 5s));
  EXPECT_EQ(adapter_when([](const AdapterInfo& i) { return i.teqo_shape == 1; }).teqo_shape, 1);
  est->stop();
  EXPECT_EQ(col.count_lines("veltrac: "), 2u) << "one status line, one change line";
}

TEST_F(RealEstimatorTest, NoVeltracOptionNeverRunsTheTool) {
  testing_support::VeltracStandIn tool;
  EstimatorDeps d = fake_deps(line_);
  d.veltrac_install = tool.install();
  config_.no_veltrac = true;
  auto est = std::make_unique<RealEstimator>(config_, std::move(d));
  Collector col{line_.clock};
  est->start(col.callbacks());
  ASSERT_TRUE(col.wait_samples(1, 5s));
  est->stop();
  EXPECT_EQ(tool.calls(), "");
  EXPECT_EQ(col.count_lines("veltrac"), 0u);
  EXPECT_EQ(est->adapterInfo().teqo_shape, -1);
}

// Without callbacks the estimator still runs: its loop reads the counters into
// the live sample and writes the trace; nobody is told. It stops, twice.
TEST_F(RealEstimatorTest, EmptyCallbacksRunAndStop) {
  line_.rx_Bps = 1e5;  // 800 kbit/s, below the 8 Mbit/s trigger: no capture
  auto est = make();
  est->start({});
  clock().run_until([&] { return est->live_sample().last_rx > 0; }, 10.0);
  EXPECT_GT(est->live_sample().last_rx, 700);
  EXPECT_LT(est->live_sample().last_rx, 900);
  est->stop();
  est->stop();  // twice is allowed
  const auto all = est->readTrace(1000);
  ASSERT_GE(all.size(), 2u);
  EXPECT_NE(all[1].find("] startup: real line estimator starting"), std::string::npos);
  EXPECT_EQ(line_.polls.load(), 0);
}

// While captures yield nothing committable the pause doubles from twice the
// cooldown (6, 12, 24, 48 s with the default 3 s) and stops at 60 s while no
// line is committed, however high the setting; a committing epoch resets it.
TEST_F(RealEstimatorTest, CaptureBackoffDoublesUpToTheCap) {
  config_.cooldown = 3.0;
  auto est = make();
  struct Case {
    double setting_s;
    std::vector<double> pauses_s;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {300,
       {6, 12, 24, 48, 60, 60},
       {"sustained traffic: pausing passive captures (backoff 6s, cap 60s)",
        "sustained traffic persists: passive-capture backoff extended to 12s",
        "sustained traffic persists: passive-capture backoff extended to 24s",
        "sustained traffic persists: passive-capture backoff extended to 48s",
        "sustained traffic persists: passive-capture backoff extended to 60s",
        "sustained traffic persists: passive-capture backoff extended to 60s"}},
      {20,
       {6, 12, 20},
       {"sustained traffic: pausing passive captures (backoff 6s, cap 20s)",
        "sustained traffic persists: passive-capture backoff extended to 12s",
        "sustained traffic persists: passive-capture backoff extended to 20s"}},
  };
  for (const auto& c : cases) {
    int level = 0;
    double until = 0;
    std::vector<double> pauses;
    for (std::size_t i = 0; i < c.pauses_s.size(); ++i) {
      const double before = clock().steady_s();
      est->passive_capture_backoff(false, c.setting_s, &level, &until);
      pauses.push_back(std::round(until - before));
    }
    EXPECT_EQ(pauses, c.pauses_s) << c.setting_s;
    std::vector<std::string> lines;
    for (const auto& line : est->readTrace(c.lines.size())) lines.push_back(unstamped_trace_line(line));
    EXPECT_EQ(lines, c.lines) << c.setting_s;
    est->passive_capture_backoff(true, c.setting_s, &level, &until);
    EXPECT_EQ(level, 0);
    EXPECT_EQ(until, 0);
  }
}

// Traffic on a timetable of the estimator's clock: each stretch runs from its
// start to its end (seconds after the timetable began) at rx and tx bytes/s.
struct Timetable {
  struct Stretch {
    double from_s, to_s, rx_Bps, tx_Bps;
  };
  std::shared_ptr<ManualClock> clock;
  std::vector<Stretch> stretches;
  std::atomic<std::int64_t> t0_ns{-1};  // unset: idle

  IfCounters read() {
    const std::int64_t t0 = t0_ns.load();
    const double t = t0 < 0 ? 0.0 : static_cast<double>(clock->monotonic_ns() - t0) / 1e9;
    double rx = 0, tx = 0;
    for (const auto& s : stretches) {
      const double span = std::max(0.0, std::min(t, s.to_s) - s.from_s);
      rx += s.rx_Bps * span;
      tx += s.tx_Bps * span;
    }
    IfCounters c;
    c.in_octets = static_cast<std::uint32_t>(static_cast<std::uint64_t>(rx));
    c.out_octets = static_cast<std::uint32_t>(static_cast<std::uint64_t>(tx));
    c.ok = true;
    return c;
  }
};

// The capture back-off pauses captures after captures that give nothing (here
// every one: the fake capture holds no polls, so each evaluation abstains), and
// a transfer still running when it ends is captured then. A transfer that
// starts after the line went quiet is a new one: once it has run for a second
// it ends the pause. Without that, the second download below (8 s, from 2 s
// after the second capture, while the pause set after it runs 12 s) was never
// captured, as downloads after fruitless captures of web fetches were in the lab.
// One download that never stops keeps the pause: captures only as it ends.
TEST_F(RealEstimatorTest, ANewTransferAfterQuietEndsTheCaptureBackoff) {
  config_.burst = 5.0;
  config_.cooldown = 3.0;
  constexpr double kDown_Bps = 5e6;  // 40 Mbit/s, above the 8 Mbit/s trigger
  struct Case {
    const char* name;
    std::vector<Timetable::Stretch> stretches;
    double run_s;
    std::size_t rx_captures, tx_captures, rearmed;
  };
  const std::vector<Case> cases = {
      // Captures at 0.2 s (pause 6 s) and 11.4 s, as the pause ends (the
      // download ended at 12 s; pause 12 s from 16.4 s); the next download runs
      // from 18.5 s to 26.5 s and ends the pause a second after its start.
      {"download, quiet, download", {{0, 12, kDown_Bps, 0}, {18.5, 26.5, kDown_Bps, 0}}, 32, 3, 0, 1},
      // Captures at 0.2 s, 11.4 s and 28.5 s: pauses of 6 and 12 s, then 24 s.
      {"one download that never stops", {{0, 45, kDown_Bps, 0}}, 45, 3, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    ScopedEnv data_env("TEQO_CONFIG_DIR", data.path().c_str());
    FakeLine line;
    Timetable table{line.clock, c.stretches};
    EstimatorDeps d = fake_deps(line);
    d.read_counters = [&table](int) { return table.read(); };
    Collector col{line.clock};
    RealEstimator est(config_, d);
    est.start(col.callbacks());
    ASSERT_TRUE(col.wait_samples(1, 10s));
    line.clock->run_for(20);  // the start-up's calibration finds the line idle
    table.t0_ns = line.clock->monotonic_ns();
    line.clock->run_for(c.run_s);
    est.stop();
    EXPECT_EQ(col.count_lines("burst on #7 (rx/download)"), c.rx_captures);
    EXPECT_EQ(col.count_lines("burst on #7 (tx/upload)"), c.tx_captures);
    EXPECT_EQ(col.count_lines("passive capture re-armed"), c.rearmed);
  }
}

TEST_F(RealEstimatorTest, StartPublishesAboutOnceASecondAndStopJoinsPromptly) {
  Collector col{line_.clock};
  auto est = make();
  est->start(col.callbacks());
  clock().run_for(2.5);
  const auto t0 = std::chrono::steady_clock::now();
  est->cancel();
  est->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  std::lock_guard lock(col.m);
  // The start-up publishes each of its five steps and its end, then the loop
  // publishes about once a second.
  std::vector<int> steps;
  std::size_t after_startup = 0;
  for (const Sample& s : col.samples) {
    if (s.line_cal_running && (steps.empty() || steps.back() != s.line_cal_step)) steps.push_back(s.line_cal_step);
    after_startup = s.line_cal_running ? 0 : after_startup + 1;
  }
  EXPECT_EQ(steps, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_GE(after_startup, 2u);
  EXPECT_LE(after_startup, 6u);
  const auto lines = est->readTrace(3);
  ASSERT_GE(lines.size(), 2u);
  const auto all = est->readTrace(1000);
  EXPECT_EQ(all[0].rfind("==== ", 0), 0u);
  EXPECT_NE(all[1].find("] startup: real line estimator starting (v0.9 build 2112)"), std::string::npos);
  EXPECT_EQ(all[2].find("] os: "), 9u);
  EXPECT_FALSE(col.samples.back().log_tail.empty());
  EXPECT_LE(col.samples.back().log_tail.size(), 3u);
  EXPECT_GT(col.samples.back().timestamp, 0);
}

// With --clear the learned data is cleared before the day header and the
// start-up lines, so the clear's own line comes first in the trace.
TEST_F(RealEstimatorTest, ClearOptionRunsBeforeTheStartUpLines) {
  config_.clear = true;
  auto est = make();
  est->start({});
  est->stop();
  // The whole trace: the estimator thread may have logged more before the stop.
  const auto lines = est->readTrace(1000);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("[", 0), 0u);  // the clear's line, before any day header
  EXPECT_EQ(lines[1].rfind("==== ", 0), 0u);
  EXPECT_NE(lines[2].find("] startup: real line estimator starting ("), std::string::npos);
}

TEST_F(RealEstimatorTest, NoTimerLine) {
  EstimatorDeps d = fake_deps(line_);
  d.force_no_timer = true;
  RealEstimator est(config_, d);
  est.start({});
  est.stop();
  EXPECT_NE(est.readTrace(1000)[3].find("no waitable timer available"), std::string::npos);
}

// stop() from a callback on the estimator thread fails with "resource deadlock
// would occur" after clearing the running flag; the host's stop then joins.
// The test waits for the callback itself, so a slow start cannot outrun it.
TEST_F(RealEstimatorTest, StopOnTheEstimatorThreadIsRefused) {
  auto est = make();
  std::mutex m;
  std::condition_variable cv;
  bool tried = false;
  bool refused = false;
  bool running_after = true;
  EstimatorCallbacks cb;
  cb.on_sample = [&](const Sample&) {
    bool was_refused = false;
    try {
      est->stop();
    } catch (const std::system_error& e) {
      was_refused = e.code() == std::errc::resource_deadlock_would_occur;
    }
    std::lock_guard lock(m);
    if (tried) return;
    tried = true;
    refused = was_refused;
    running_after = est->is_running();
    cv.notify_all();
  };
  est->start(std::move(cb));
  {
    ASSERT_TRUE(clock().run_until(
        [&] {
          std::lock_guard lock(m);
          return tried;
        },
        20.0))
        << "no sample was published";
  }
  EXPECT_TRUE(refused);
  EXPECT_FALSE(running_after);  // the refused stop still cleared the running flag
  const auto t0 = std::chrono::steady_clock::now();
  est->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

// Once joined, the estimator thread's id may belong to a new thread; a stop or
// the destruction from that thread is the host's, not the estimator's.
TEST_F(RealEstimatorTest, StopFromALaterThreadAfterTheJoinIsNoSelfStop) {
  auto est = make();
  est->start({});
  est->stop();
  bool threw = false;
  std::thread later([&] {
    try {
      est->stop();
      est.reset();
    } catch (const std::system_error&) {
      threw = true;
    }
  });
  later.join();
  EXPECT_FALSE(threw);
  EXPECT_EQ(est, nullptr);
}

TEST_F(RealEstimatorTest, OrganicDownloadIsCapturedOncePerBurst) {
  Collector col{line_.clock};
  config_.burst = 0.5;
  config_.cooldown = 0.3;
  auto est = make();
  est->start(col.callbacks());
  line_.rx_Bps = 5e6;  // 40 Mbit/s, above the 8 Mbit/s trigger
  ASSERT_TRUE(col.wait_line("burst on #7 (rx/download)", 3000ms));
  // The abstaining evaluation commits nothing, so the back-off pauses captures.
  EXPECT_TRUE(col.wait_line("sustained traffic: pausing passive captures (backoff 1s, cap 60s)", 3000ms));
  line_.rx_Bps = 0;
  est->stop();
  EXPECT_GE(line_.polls.load(), 1);
  EXPECT_EQ(col.count_lines("burst on #7"), static_cast<std::size_t>(line_.polls.load()));
  // The live rate was in the samples while the traffic ran.
  bool saw_rate = false;
  for (const auto& s : col.samples) saw_rate |= s.last_rx > 30000 && s.last_rx < 50000;
  EXPECT_TRUE(saw_rate);
}

// Downloads that gave nothing pause the download captures, not an upload that
// follows them within the pause: that is another transfer, and it is captured.
// Each direction's pause then holds it; the exponent grows with every
// fruitless capture, whichever way it went.
TEST_F(RealEstimatorTest, CaptureBackoffHoldsOnlyTheFruitlessDirection) {
  Collector col{line_.clock};
  config_.burst = 0.5;
  config_.cooldown = 3.0;  // pauses of 6, 12, 24, 48 s
  auto est = make();
  est->start(col.callbacks());
  const std::string rx_burst = "burst on #7 (rx/download)";
  const std::string tx_burst = "burst on #7 (tx/upload)";
  line_.rx_Bps = 5e6;  // 40 Mbit/s, above the 8 Mbit/s trigger
  ASSERT_TRUE(col.wait_line("pausing passive captures (backoff 6s", 3000ms));
  ASSERT_TRUE(col.wait_line("extended to 12s", 10000ms)) << "the download was captured again after its pause";
  EXPECT_EQ(col.count_lines(rx_burst), 2u);
  // An upload starts at once: the downloads' 12 s pause does not hold it (the
  // cool-down after the capture still runs).
  line_.rx_Bps = 0;
  line_.tx_Bps = 2.5e6;  // 20 Mbit/s
  ASSERT_TRUE(col.wait_line(tx_burst, 6000ms)) << "the upload waited for the downloads' pause";
  ASSERT_TRUE(col.wait_line("extended to 24s", 3000ms));
  // The download comes back while its own pause runs: held until it ends.
  line_.tx_Bps = 0;
  line_.rx_Bps = 5e6;
  clock().run_for(5.0);
  EXPECT_EQ(col.count_lines(rx_burst), 2u) << "the downloads' pause no longer held the download";
  ASSERT_TRUE(col.wait_line("extended to 48s", 8000ms));
  EXPECT_EQ(col.count_lines(rx_burst), 3u);
  // And the upload's 24 s pause still holds the upload.
  line_.rx_Bps = 0;
  line_.tx_Bps = 2.5e6;
  clock().run_for(5.0);
  EXPECT_EQ(col.count_lines(tx_burst), 1u) << "the uploads' pause no longer held the upload";
  line_.tx_Bps = 0;
  est->stop();
}

// A download that ends while its burst is captured: the readout falls back to
// idle during the cool-down, with a publication a second, instead of keeping
// the burst's rate until the main loop runs again.
TEST_F(RealEstimatorTest, ReadoutFollowsTheLineThroughTheCoolDown) {
  Collector col{line_.clock};
  config_.burst = 0.5;
  config_.cooldown = 3.0;
  EstimatorDeps deps = fake_deps(line_);
  std::atomic<std::int64_t> capture_end_ms{0};
  deps.paced_poll = [this, &capture_end_ms](int, double duration_s, double) {
    line_.clock->sleep_for(duration_s);
    line_.rx_Bps = 0;  // the transfer ended during the capture
    (void)line_.read();
    capture_end_ms = line_.clock->unix_ms();
    return PacedPoll{};
  };
  auto est = std::make_unique<RealEstimator>(config_, std::move(deps));
  est->start(col.callbacks());
  line_.rx_Bps = 5e6;  // 40 Mbit/s, above the 8 Mbit/s trigger
  ASSERT_TRUE(col.wait_line("burst on #7 (rx/download)", 3000ms));
  ASSERT_TRUE(clock().run_until([&] { return capture_end_ms.load() > 0; }, 3.0));
  const std::int64_t end_ms = capture_end_ms.load();
  ASSERT_TRUE(clock().run_until(
      [&] {
        std::lock_guard lock(col.m);
        return !col.samples.empty() && col.samples.back().timestamp > end_ms + 2500;
      },
      5.0));
  est->stop();
  std::lock_guard lock(col.m);
  std::vector<double> during_cooldown;  // kbit/s, published within 2.5 s of the end
  for (const auto& s : col.samples) {
    if (s.timestamp >= end_ms && s.timestamp <= end_ms + 2500) during_cooldown.push_back(s.last_rx);
  }
  ASSERT_GE(during_cooldown.size(), 3u) << "a publication a second while cooling down";
  EXPECT_LT(during_cooldown.back(), 100.0) << "the readout is back at idle";
}

// A transfer in the other direction that begins while a capture runs (a
// download a second after an upload, an upload after a web fetch), or in the
// cool-down after it, ends the capture (or the cool-down) once the captured
// transfer is over, and is captured at once, from its start: its onset carries
// the idle time seen before it. Without the hand-over it is captured only
// after the cool-down, mid-transfer, with no idle before it, and its onset
// cannot anchor a value.
TEST_F(RealEstimatorTest, TheOtherDirectionTakingOverACaptureIsCapturedFromItsStart) {
  struct Case {
    const char* name;
    bool first_tx;       // the capture's direction
    double first_s;      // how long its transfer still runs in the capture
    double idle_s;       // the idle between the two transfers
    const char* where;   // what ended early
    const char* took_over;
    const char* next_burst;
    const char* funnel;  // the second capture's onset record
  };
  const Case cases[] = {
      {"download a second after an upload", true, 0.5, 1.0, "capture ended after",
       "a download took over from the upload (line idle", "burst on #7 (rx/download)", "rx onset funnel:"},
      {"upload after a web fetch", false, 0.3, 1.5, "capture ended after",
       "an upload took over from the download (line idle", "burst on #7 (tx/upload)", "tx onset funnel:"},
      // The evaluation between the capture and its cool-down (here 2.6 s: the
      // minimum-RTT refresh's probes time out) was quiet, and counts as idle.
      {"download after the capture ended", true, 0.5, 6.0, "cool-down ended",
       "a download took over from the upload (line idle", "burst on #7 (rx/download)", "rx onset funnel:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScopedEnv env{"TEQO_CONFIG_DIR", dir.path().c_str()};
    FakeLine line;
    Collector col{line.clock};
    Config config = config_;
    config.burst = 3.0;
    config.cooldown = 3.0;
    EstimatorDeps deps = fake_deps(line);
    // From the first capture's start: the first transfer ends, the line rests
    // (only background chatter moves the counters), the other direction begins
    // and runs until the second capture ends.
    std::atomic<std::int64_t> first_start_us{0};
    std::atomic<bool> second_done{false};
    const auto play = [&line, &first_start_us, &second_done, &c] {
      if (first_start_us.load() == 0) return;
      const double t_s = static_cast<double>(line.clock->monotonic_us() - first_start_us.load()) / 1e6;
      const bool first = t_s < c.first_s;
      const bool second = t_s >= c.first_s + c.idle_s && !second_done.load();
      line.rx_Bps = (c.first_tx ? second : first) ? 5e6 : 1000.0;   // 40 Mbit/s down
      line.tx_Bps = (c.first_tx ? first : second) ? 2.5e6 : 1000.0;  // 20 Mbit/s up
    };
    deps.read_counters = [&line, play](int) {
      play();
      return line.read();
    };
    std::atomic<int> captures{0};
    deps.watched_poll = [&](int, double duration_s, double, const PollStop& stop) {
      const int n = ++captures;
      if (n == 1) first_start_us = line.clock->monotonic_us();
      PacedPoll p = played_capture(line, play, stop, duration_s);
      if (n == 2) second_done = true;
      return p;
    };
    auto est = std::make_unique<RealEstimator>(config, std::move(deps));
    est->start(col.callbacks());
    (c.first_tx ? line.tx_Bps : line.rx_Bps) = c.first_tx ? 2.5e6 : 5e6;
    const bool ended = col.wait_line(c.took_over, 10000ms);
    // The second transfer runs to its capture's close: its epoch is decided
    // once that transfer has ended (2 s below its trigger).
    const bool next = ended && col.wait_line(c.next_burst, 10000ms);
    est->stop();
    ASSERT_TRUE(ended);
    ASSERT_TRUE(next);
    EXPECT_EQ(captures.load(), 2);
    EXPECT_EQ(col.count_lines("cool-down ended after"), 0u) << "the 1 s rule ended the cool-down first";
    EXPECT_EQ(col.count_lines(c.where), 1u);
    // The second capture opened within a step of the hand-over, and its onset
    // saw the idle before it.
    std::lock_guard lock(col.m);
    const auto handed = std::find_if(col.lines.begin(), col.lines.end(), [](const std::string& l) {
      return l.find("capture handed over to the") != std::string::npos;
    });
    ASSERT_NE(handed, col.lines.end());
    // The first epoch is the first transfer's alone: the bytes of the one that
    // took over are cut off (with them a short upload's epoch read as mixed
    // and went to no decision at all).
    const char* first_funnel = c.first_tx ? "tx onset funnel:" : "rx onset funnel:";
    EXPECT_TRUE(std::any_of(col.lines.begin(), handed, [&](const std::string& l) {
      return l.find(first_funnel) != std::string::npos;
    })) << "the first epoch went to its own direction's decision";
    const double after_s = std::stod(handed->substr(handed->find(" s after") - 4, 4));
    if (std::string(c.where) == "capture ended after") EXPECT_LT(after_s, 0.1) << *handed;
    const auto funnel = std::find_if(col.lines.begin(), col.lines.end(), [&](const std::string& l) {
      return l.find(c.funnel) != std::string::npos && l.find("pre_idle_us=") != std::string::npos;
    });
    ASSERT_NE(funnel, col.lines.end());
    const double pre_idle_us = std::stod(funnel->substr(funnel->find("pre_idle_us=") + 12));
    EXPECT_NEAR(pre_idle_us, c.idle_s * 1e6, 0.25e6) << *funnel;
  }
}

// An upload whose path failed it gives no reading, whether the failure came
// inside its capture or after it closed while the transfer ran on: the route
// going away, or the gateway going silent (the upload's own connection backs
// off unanswered), and the rest that TCP sends when the path is back is no
// reading either. Another program's connection attempts timing out beside a
// whole upload change nothing. A whole upload that
// runs on past its capture is decided once it ended ("[burst at" marks an
// epoch decided after its capture); one that ended inside its capture is
// decided at once. Times are seconds from the first capture's start.
TEST_F(RealEstimatorTest, AnUploadWhosePathFailedItGivesNoReading) {
  struct Case {
    const char* name;
    double burst_s;
    double upload_until_s;  // the upload runs from before the capture until then
    double cut_from_s, cut_to_s;       // the default route is gone (from == to: never)
    double rest_from_s, rest_until_s;  // what TCP sends once the path is back
    double silent_from_s, silent_to_s;  // the upload's connection goes unanswered (from == to: never)
    bool dead_server;                   // another program's connection attempt times out beside it
    std::vector<const char*> reasons;  // each is some upload epoch's discard reason; empty: none discarded
    bool held;                         // some upload epoch was decided after its capture
    double hold_at_s = -1, hold_for_s = 0;  // the loop held up (a sweep, a busy machine) from then, that long
  };
  const Case cases[] = {
      {"the route lost after the capture closed, and the rest after its return", 1.0, 2.0, 2.0, 4.0, 4.6, 7.0, 0,
       0, false, {"the default route went away ", "after the default route came back: the rest of a cut transfer"},
       true},
      {"the route lost within the capture", 3.0, 1.5, 1.5, 2.0, 9.0, 9.0, 0, 0, false,
       {"the default route went away 1."}, false},
      {"a silent gateway after the capture closed, and the rest after it answered", 1.0, 2.0, 0, 0, 6.5, 8.0, 2.0,
       6.3, false, {"the upload's connection went unanswered for ", "the rest of a stalled transfer"}, true},
      // Held up in the cool-down after its look, the loop meets the held
      // epoch first when it goes on: the silence is seen only if it looks.
      {"a silent gateway while the loop was held up", 1.0, 2.0, 0, 0, 8.5, 10.0, 2.0, 8.3, false,
       {"the upload's connection went unanswered for "}, true, 2.1, 4.0},
      {"a whole upload that runs on past its capture", 1.0, 3.0, 0, 0, 9.0, 9.0, 0, 0, false, {}, true},
      {"a whole upload that ended inside its capture", 3.0, 0.5, 0, 0, 9.0, 9.0, 0, 0, false, {}, false},
      {"a whole upload beside another program's time-outs", 1.0, 3.0, 0, 0, 9.0, 9.0, 0, 0, true, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScopedEnv env{"TEQO_CONFIG_DIR", dir.path().c_str()};
    FakeLine line;
    Collector col{line.clock};
    Config config = config_;
    config.burst = c.burst_s;
    config.backoff_max_secs = 0;  // no pause keeps the rest from its capture
    config.backoff_max_secs_given = true;
    if (c.hold_at_s >= 0) config.cooldown = 3.0;  // held up in the cool-down after the capture
    EstimatorDeps deps = fake_deps(line);
    std::atomic<std::int64_t> first_start_us{0};
    const auto since_s = [&] {
      return first_start_us.load() == 0 ? -1.0
                                         : static_cast<double>(line.clock->monotonic_us() - first_start_us.load()) / 1e6;
    };
    const auto play = [&] {
      const double t = since_s();
      const bool cut = t >= c.cut_from_s && t < c.cut_to_s;
      const bool up = !cut && (t < c.upload_until_s || (t >= c.rest_from_s && t < c.rest_until_s));
      line.tx_Bps = up ? 2.5e6 : 1000.0;  // 20 Mbit/s up, else chatter
      line.rx_Bps = up ? 60e3 : 1000.0;   // the upload's acknowledgements
      std::lock_guard lock(line.id_m);
      line.gateway = cut ? "" : "198.18.0.1";
    };
    std::atomic<bool> held_up{false};
    deps.read_counters = [&line, play, &since_s, &held_up, &c](int) {
      play();
      if (c.hold_at_s >= 0 && since_s() >= c.hold_at_s && !held_up.exchange(true)) {
        line.clock->advance_s(c.hold_for_s);
        play();
      }
      return line.read();
    };
    // The upload's connection (its bytes acknowledged while it sends, its
    // timer backing off from an RTO of 0.3 s while nothing answers it), and
    // maybe another program's attempt to reach a server that drops it.
    deps.tcp_sockets = [&, acked = 0.0, last_t = -1.0]() mutable -> std::optional<std::vector<os::TcpSocketRow>> {
      constexpr double kRto_s = 0.3;
      const double t = since_s();
      const bool silent = t >= c.silent_from_s && t < c.silent_to_s;
      const bool cut = t >= c.cut_from_s && t < c.cut_to_s;
      const bool up = !cut && !silent && (t < c.upload_until_s || (t >= c.rest_from_s && t < c.rest_until_s));
      if (up && last_t > -1.0) acked += 2.5e6 * (t - last_t);
      last_t = t;
      os::TcpSocketRow upload;
      upload.family = AF_INET;
      upload.local_port = 40000;
      upload.remote_port = 5203;
      upload.state = os::kTcpEstablished;
      os::TcpProgressInfo p;
      p.bytes_acked = static_cast<std::uint64_t>(acked);
      p.bytes_received = 0;
      p.rto_us = static_cast<std::uint32_t>(kRto_s * 1e6);
      p.unacked = up || silent ? 40 : 0;
      if (silent) {
        p.last_ack_recv_ms = static_cast<std::uint32_t>((t - c.silent_from_s) * 1e3);
        p.backoff = static_cast<std::uint8_t>(std::floor(std::log2((t - c.silent_from_s) / kRto_s + 1)));
      }
      upload.progress = p;
      std::vector<os::TcpSocketRow> rows{upload};
      if (c.dead_server) {
        os::TcpSocketRow attempt = upload;
        attempt.local_port = 40001;
        attempt.remote_port = 443;
        attempt.state = TCP_SYN_SENT;
        attempt.progress->bytes_acked = 0;
        attempt.progress->unacked = 1;
        attempt.progress->backoff = static_cast<std::uint8_t>(std::fmod(std::max(t, 0.0), 5.0) > 1.0 ? 2 : 1);
        rows.push_back(attempt);
        os::TcpSocketRow idle = attempt;  // an idle connection's one message goes unanswered
        idle.local_port = 40002;
        idle.state = os::kTcpEstablished;
        idle.progress->bytes_acked = 100;
        idle.progress->last_ack_recv_ms = 20'000;
        idle.progress->backoff = 4;
        rows.push_back(idle);
      }
      return rows;
    };
    deps.watched_poll = [&](int, double duration_s, double, const PollStop& stop) {
      if (first_start_us.load() == 0) first_start_us = line.clock->monotonic_us();
      return played_capture(line, play, stop, duration_s);
    };
    auto est = std::make_unique<RealEstimator>(config, std::move(deps));
    est->start(col.callbacks());
    play();
    ASSERT_TRUE(col.wait_line("burst on #7 (tx/upload)", 10000ms));
    line.clock->run_for(14.0);  // every transfer of the case has ended and been decided
    est->stop();
    std::vector<std::string> uploads;
    {
      std::lock_guard lock(col.m);
      for (const std::string& l : col.lines)
        if (l.find("burst on #7 (tx/upload)") != std::string::npos) uploads.push_back(l);
    }
    ASSERT_FALSE(uploads.empty());
    std::string all;
    for (const std::string& l : uploads) all += l + "\n";
    for (const std::string& l : uploads)
      EXPECT_EQ(l.find("epoch discarded, no reading: ") != std::string::npos, !c.reasons.empty()) << all;
    for (const char* reason : c.reasons) EXPECT_NE(all.find(reason), std::string::npos) << reason << "\n" << all;
    EXPECT_EQ(all.find(" [burst at ") != std::string::npos, c.held) << all;
  }
}

TEST_F(RealEstimatorTest, PingCadenceFollowsTheTraffic) {
  // The shared-line monitor, started by every start-up pass, pings the same
  // hop; off here so the count is the main loop's alone.
  config_.share_idle_secs = 0;
  config_.share_idle_secs_given = true;
  EstimatorDeps d = fake_deps(line_);
  d.echo_hop = "198.18.0.9";
  RealEstimator est(config_, d);
  est.start({});
  // Idle: the start-up's minRTT run echoes the hop five times and logs its
  // answer as the newest ping, so the loop's next idle ping is 10 s away.
  clock().run_for(2.5);
  EXPECT_EQ(line_.echoes.load(), 5);
  const Sample idle = est.live_sample();
  EXPECT_EQ(idle.last_ping, 12.5);
  EXPECT_GT(idle.last_ping_ts, 0);
  EXPECT_EQ(idle.min_rtt, 12.5);
  // Busy: a ping about every second (captures and their pauses take some passes).
  line_.rx_Bps = 5e6;
  clock().run_for(3.5);
  line_.rx_Bps = 0;
  est.stop();
  EXPECT_GE(line_.echoes.load(), 5 + 3);
  EXPECT_GT(est.live_sample().last_ping_ts, idle.last_ping_ts);
}

// A download at start: the pass defers its calibration at the quiet check and
// goes on into the main loop; the loop retries on the back-off and, once the
// line is quiet, the calibration resumes (one deferral line, one resume line).
TEST_F(RealEstimatorTest, BusyLineAtStartDefersTheCalibrationUntilTheLoopFindsItQuiet) {
  Collector col{line_.clock};
  config_.cooldown = 3.0;  // back-off 6 s, then 12 s
  auto est = make();
  line_.rx_Bps = 5e6;  // 40 Mbit/s, above the 8 Mbit/s trigger
  est->start(col.callbacks());
  ASSERT_TRUE(col.wait_line("startup calibration deferred: ", 3000ms));
  EXPECT_TRUE(col.wait_samples(1, 1000ms));
  clock().run_for(8);  // the first retry (6 s) finds the line still busy
  EXPECT_EQ(col.count_lines("startup calibration resumed"), 0u);
  line_.rx_Bps = 0;
  ASSERT_TRUE(col.wait_line("startup calibration resumed: traffic quiet", 20000ms));
  est->stop();
  EXPECT_EQ(col.count_lines("startup calibration deferred: "), 1u);
  EXPECT_EQ(col.count_lines("startup calibration resumed: traffic quiet"), 1u);
}

// A download that begins while the counter-law probe runs keeps its echoes
// from a quiet line: the probe finds nothing, the step is deferred as a busy
// line's is, and the loop's retry probes again once the line is quiet.
TEST_F(RealEstimatorTest, TrafficDuringTheLawProbeDefersItForTheLoopsRetry) {
  config_.cooldown = 3.0;  // the retry comes 6 s later
  std::atomic<int> probes{0};
  EstimatorDeps d = fake_deps(line_);
  d.echo_hop = "198.18.0.5";
  d.fingerprint_probe = [&](int, const std::string&, int, double, int, double) {
    if (++probes == 1) {
      line_.rx_Bps = 5e6;  // someone else's download took the line
      return empty_nic_fingerprint(1000);
    }
    NicFingerprint fp;
    fp.pkt_law.klass = fp.byte_law.klass = "per_packet";
    fp.pkt_law.batch_period_us = fp.byte_law.batch_period_us = 500;
    fp.finest_counter = "byte";
    fp.onset_res_us = 500;
    fp.t = 1000;
    return fp;
  };
  Collector col{line_.clock};
  RealEstimator est(config_, std::move(d));
  est.start(col.callbacks());
  ASSERT_TRUE(col.wait_line("NIC fp: active probe found no usable law", 5000ms));
  ASSERT_TRUE(col.wait_line("startup calibration deferred: ", 3000ms));
  EXPECT_EQ(probes.load(), 1);
  line_.rx_Bps = 0;
  EXPECT_TRUE(col.wait_line("NIC fp: pkt per-packet @ 500us | byte per-packet @ 500us", 30000ms));
  est.stop();
  EXPECT_EQ(probes.load(), 2);
}

TEST_F(RealEstimatorTest, ClearAllWhileRunningRestartsTheLoop) {
  Collector col{line_.clock};
  auto est = make();
  est->start(col.callbacks());
  clock().run_for(0.2);
  est->clearAll();
  EXPECT_TRUE(col.wait_line("history cleared: re-running startup (fresh fingerprint + line measure)", 2000ms));
  est->stop();
}

TEST_F(RealEstimatorTest, GatewayChangeRestartsTheStartUp) {
  Collector col{line_.clock};
  auto est = make();
  est->start(col.callbacks());
  ASSERT_TRUE(col.wait_samples(1, 10s));  // the start-up has taken the first gateway
  {
    std::lock_guard lock(line_.id_m);
    line_.gateway = "198.18.0.254";
  }
  EXPECT_TRUE(col.wait_line("interface/line changed (nic aa:bb:cc:00:00:07 -> aa:bb:cc:00:00:07, gateway 198.18.0.1 -> "
                            "198.18.0.254); re-running startup for the new NIC/line",
                            2500ms));
  est->stop();
}

// The link and the default route going away and coming back, each said once
// each way; the loop goes on (the same attachment comes back, nothing restarts).
TEST_F(RealEstimatorTest, LosingAndRegainingTheLinkOrTheRouteIsTracedOnceEachWay) {
  Collector col{line_.clock};
  auto est = make();
  est->start(col.callbacks());
  ASSERT_TRUE(col.wait_samples(1, 10s));
  const auto set_gateway = [&](const char* g) {
    std::lock_guard lock(line_.id_m);
    line_.gateway = g;
  };
  set_gateway("");
  EXPECT_TRUE(col.wait_line("no network: no default route", 2500ms));
  clock().run_for(3.0);
  set_gateway("198.18.0.1");
  EXPECT_TRUE(col.wait_line("network back: default route via 198.18.0.1", 2500ms));
  line_.link_up = false;
  EXPECT_TRUE(col.wait_line("link down: fake7 has no carrier or is switched off", 2500ms));
  clock().run_for(3.0);
  line_.link_up = true;
  EXPECT_TRUE(col.wait_line("link up again: fake7", 2500ms));
  clock().run_for(2.0);
  for (const char* once : {"no network: no default route", "network back: default route", "link down", "link up again"})
    EXPECT_EQ(col.count_lines(once), 1u) << once;
  EXPECT_EQ(col.count_lines("re-running startup"), 0u);
  est->stop();
}

// The trigger and the capture back-off from the setup screen act on the running
// loop: a download below a raised trigger is no burst; lowered again it is, and
// with the back-off off the captures never pause however often they abstain.
TEST_F(RealEstimatorTest, TriggerAndBackoffSettingsActWhileRunning) {
  Collector col{line_.clock};
  config_.burst = 0.3;
  config_.cooldown = 0.2;
  auto est = make();
  est->start(col.callbacks());
  lineest::Setup s = est->setup();
  s.trigger_mbit = 100;
  est->setSetup(s);
  ASSERT_TRUE(col.wait_line("setup updated", 1000ms));
  line_.rx_Bps = 5e6;  // 40 Mbit/s
  clock().run_for(2.0);
  EXPECT_EQ(col.count_lines("burst on #7"), 0u) << "40 Mbit/s is below a 100 Mbit/s trigger";
  s.trigger_mbit = 8;
  s.backoff_max_secs = 0;
  est->setSetup(s);
  clock().run_for(4.0);
  line_.rx_Bps = 0;
  est->stop();
  EXPECT_GE(col.count_lines("burst on #7"), 2u) << "abstaining captures follow one another";
  EXPECT_EQ(col.count_lines("sustained traffic"), 0u) << "no back-off when it is off";
}

// share_idle_secs from the setup screen: 0 keeps the shared-line monitor off,
// a positive value starts it again at the next pass (on this fake line it has no
// path and says so). The start-up already tried it with the value it read, and a
// change of another setting does not try it again.
TEST_F(RealEstimatorTest, SettingsChangeStartsTheSharedLineMonitor) {
  constexpr const char* kNoPath = "shared-line monitor: no dp-TTL path and no echo-usable hop - monitor disabled";
  Collector col{line_.clock};
  auto est = make();
  // Two whole passes after the call: the second began after the new settings.
  auto apply = [&](const lineest::Setup& s) {
    est->setSetup(s);
    const std::uint64_t before = est->loop_passes();
    return clock().run_until([&] { return est->loop_passes() >= before + 2; }, 5.0);
  };
  est->start(col.callbacks());
  ASSERT_TRUE(col.wait_line(kNoPath, 3000ms));  // the start-up's own try
  ASSERT_TRUE(clock().run_until([&] { return est->loop_passes() > 0; }, 5.0));
  lineest::Setup s = est->setup();
  ASSERT_GT(s.share_idle_secs, 0);
  s.trigger_mbit = 20;
  ASSERT_TRUE(apply(s));
  EXPECT_EQ(col.count_lines(kNoPath), 1u) << "another setting does not restart the monitor";
  s.share_idle_secs = 0;
  ASSERT_TRUE(apply(s));
  EXPECT_EQ(col.count_lines(kNoPath), 1u);
  s.share_idle_secs = 15;
  ASSERT_TRUE(apply(s));
  EXPECT_EQ(col.count_lines(kNoPath), 2u) << "switched on again, it starts";
  s.share_idle_secs = 0;
  ASSERT_TRUE(apply(s));
  est->stop();
  EXPECT_EQ(col.count_lines(kNoPath), 2u);
}

// The line reset before a re-run forgets the old line's measurement history:
// the next measured tx value stands alone instead of joining the old median.
TEST_F(RealEstimatorTest, LineResetEmptiesTheMeasurementHistory) {
  auto est = make();
  LineRecord line;
  const double t0 = 1700000000;
  double combined = 0;
  est->commit_measured_tx("test", 1e6, t0, 0, false, line, &combined);
  est->commit_measured_tx("test", 3e6, t0 + 1, 0, false, line, &combined);
  ASSERT_NE(combined, 3e6);  // the history merged the two
  est->reset_line_state();
  EXPECT_FALSE(est->committed_line(1).set);
  est->commit_measured_tx("test", 5e6, t0 + 2, 0, false, line, &combined);
  EXPECT_EQ(combined, 5e6);
}

TEST_F(RealEstimatorTest, StoredLineFactsReachAdapterInfo) {
  struct Case {
    const char* name;
    RxPeak peak;
    double knee_b;
    double expect_peak_kbps;
    const char* expect_method;
    double expect_lo, expect_hi;
  };
  RxPeak onset;
  onset.bps = 2.5e6;
  RxPeak fit;
  fit.fit_peak_bps = 1.25e6;
  fit.knee_b = Band{1000, 3000};
  RxPeak laddered = onset;
  laddered.method = "ladder";
  const Case cases[] = {
      {"measured peak without a method is an onset", onset, 0, 20000, "onset", 0, 0},
      {"only a fit gives passive-fit and its bracket", fit, 0, 10000, "passive-fit", 1000, 3000},
      {"a burst-pass knee wins over the bracket", fit, 5000, 10000, "passive-fit", 5000, 5000},
      {"the stored method stays", laddered, 0, 20000, "ladder", 0, 0},
      {"neither peak leaves the method empty", RxPeak{}, 0, 0, "", 0, 0},
  };
  auto est = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineRecord line;
    line.rx_peak = c.peak;
    line.burst_pass.knee_b = c.knee_b;
    line.rx_hwm = HighWater{1e6, 1700000000.5};
    est->publish_stored_line(line);
    const AdapterInfo a = est->adapterInfo();
    EXPECT_DOUBLE_EQ(a.rx_peak, c.expect_peak_kbps);
    EXPECT_EQ(a.rx_peak_method, c.expect_method);
    EXPECT_EQ(a.rx_knee_lo_b, c.expect_lo);
    EXPECT_EQ(a.rx_knee_hi_b, c.expect_hi);
    EXPECT_EQ(a.rx_hwm, 8000);
    EXPECT_EQ(a.rx_hwm_ts, 1700000000500);
  }
}

// The adapter view carries the gateway's MAC from the start-up's identity, and
// the counter-delivery regimes and the packet-counter verdict from the regime
// assessment; a new start-up empties the regime fields until they are assessed again.
TEST_F(RealEstimatorTest, AdapterViewCarriesTheGatewayMacAndTheCounterRegimes) {
  Collector col{line_.clock};
  auto est = make();
  est->start(col.callbacks());
  ASSERT_TRUE(col.wait_samples(2, 5s));
  est->cancel();
  est->stop();
  EXPECT_EQ(est->adapterInfo().gateway_mac, "11:22:33:44:55:66");
  // The usage snapshot names the router's maker by that MAC's first three octets.
  const nlohmann::json env = est->environment_json([](const std::string&) { return std::string("10.0.0.7"); });
  EXPECT_EQ(env["live"]["gateway_oui"], "11:22:33");

  EpochEvaluationState& st = est->epoch_state();
  for (int i = 0; i < 4; ++i) st.regime_classifier.history.push_back(PollSample{1000 * i, 1500, 1, 0, 0});
  st.regime_classifier.ingested = 4;
  st.tx_ack_clock_mode = "batched";
  est->assess_counter_regime();
  AdapterInfo a = est->adapterInfo();
  EXPECT_EQ(a.regime_rx, "unknown");
  EXPECT_FALSE(a.regime_rx_reason.empty());
  EXPECT_NE(a.regime_rx_reason, "ok");
  EXPECT_EQ(a.regime_tx, "unknown");
  EXPECT_EQ(a.pkt_counters, "batched") << "an unknown regime leaves the verdict as it was";

  est->reset_counter_regime(7);
  a = est->adapterInfo();
  EXPECT_EQ(a.regime_rx, "");
  EXPECT_EQ(a.regime_tx_reason, "");
  EXPECT_EQ(a.pkt_counters, "");
}

// The RTT sampler probes (0.25 s time-out) run beside bursts (uploads: their
// queue slope; downloads: whether the downlink queue stood) on a path with a
// data-path TTL and a seat with an idle dp-RTT baseline and its dispersion;
// never with --no-probes, nor with --sat-gate and a dp TTL (the TTL probe
// series has that path then). A download's probes at the idle RTT say no queue stood.
TEST_F(RealEstimatorTest, RttSamplerRunsBesideBurstsWithABaseline) {
  struct Case {
    const char* name;
    bool upload;
    bool no_probes;
    bool sat_gate;
    bool seat_baseline;
    bool expect_sampler;
  };
  const Case cases[] = {
      {"upload burst", true, false, false, true, true},
      {"download burst", false, false, false, true, true},
      {"download burst without an idle dp-RTT baseline", false, false, false, false, false},
      {"upload burst with --no-probes", true, true, false, true, false},
      {"upload burst with --sat-gate and a dp TTL", true, false, true, true, false},
      {"upload burst without an idle dp-RTT baseline", true, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    ScopedEnv data_env("TEQO_CONFIG_DIR", data.path().c_str());
    FakeLine line;
    if (c.seat_baseline) ASSERT_TRUE(store_idle_dp_baseline(line));
    std::atomic<int> sampler_probes{0};
    EstimatorDeps d = fake_deps(line);
    d.adjust_path_facts = [](MainLoopArgs& a) { a.dp_ttl = 3; };
    d.udp_probe = [&](const std::string&, int ttl, int, double timeout_s) -> std::optional<double> {
      EXPECT_EQ(ttl, 3);
      if (timeout_s < 0.9) ++sampler_probes;  // the TTL probe series waits 1 s
      return 20.0;
    };
    Config cfg = config_;
    cfg.no_probes = c.no_probes;
    cfg.sat_gate = c.sat_gate;
    Collector col{line.clock};
    RealEstimator est(cfg, d);
    est.start(col.callbacks());
    (c.upload ? line.tx_Bps : line.rx_Bps) = 5e6;
    // Without probes the counter-poll-only mode captures no burst at all.
    EXPECT_EQ(col.wait_line(c.upload ? "(tx/upload)" : "(rx/download)", 3000ms), !c.no_probes);
    if (!c.upload && c.expect_sampler) EXPECT_TRUE(col.wait_line("rx queue: none stood (", 3000ms));
    est.stop();
    EXPECT_EQ(sampler_probes.load() > 0, c.expect_sampler);
  }
}

// An upload's first sampler window falls in its ramp, before the uplink queue
// stands; the sampler looks again while the capture runs, and the epoch's
// queue verdict is the window that met the queue.
TEST_F(RealEstimatorTest, RttSamplerLooksAgainWhenItsFirstWindowMetNoQueue) {
  ASSERT_TRUE(store_idle_dp_baseline(line_));
  std::atomic<int> sampler_probes{0};
  EstimatorDeps d = fake_deps(line_);
  d.adjust_path_facts = [](MainLoopArgs& a) { a.dp_ttl = 3; };
  d.udp_probe = [&](const std::string&, int, int, double timeout_s) -> std::optional<double> {
    if (timeout_s >= 0.9) return 8.0;  // the loop's own pings wait 1 s
    const int n = sampler_probes++;
    const double rtt_ms = n < 12 ? 8.1 : 30.0 + n;  // the queue stands from the 13th probe on
    line_.clock->sleep_for(rtt_ms / 1000);
    return rtt_ms;
  };
  Config cfg = config_;
  cfg.burst = 2.0;
  Collector col{line_.clock};
  RealEstimator est(cfg, d);
  est.start(col.callbacks());
  line_.tx_Bps = 5e6;
  ASSERT_TRUE(col.wait_line("tx queue-slope: ", 10000ms));
  est.stop();
  EXPECT_EQ(col.count_lines("tx queue-slope: not_backlogged"), 0u);
  EXPECT_GT(sampler_probes.load(), 12);
}

// A capture that throws while its RTT sampler runs (here the paced poll) ends
// the sampler's windows and joins it: the estimator thread stops and says why,
// the program goes on and stops cleanly.
TEST_F(RealEstimatorTest, AThrowInsideACaptureStopsTheEstimatorThreadNotTheProgram) {
  ASSERT_TRUE(store_idle_dp_baseline(line_));
  std::atomic<int> sampler_probes{0};
  EstimatorDeps d = fake_deps(line_);
  d.adjust_path_facts = [](MainLoopArgs& a) { a.dp_ttl = 3; };
  d.udp_probe = [&](const std::string&, int, int, double timeout_s) -> std::optional<double> {
    if (timeout_s >= 0.9) return 8.0;  // the loop's own pings wait 1 s
    ++sampler_probes;
    line_.clock->sleep_for(0.01);
    return 8.1;
  };
  d.paced_poll = [&](int, double, double period_us) -> PacedPoll {
    if (period_us > 0) {
      // The sampler probes while the capture runs, then the capture fails.
      for (int i = 0; i < 100 && sampler_probes.load() == 0; ++i) line_.clock->sleep_for(0.01);
      throw std::runtime_error("scripted capture failure");
    }
    return PacedPoll{};
  };
  Config cfg = config_;
  cfg.burst = 2.0;
  Collector col{line_.clock};
  RealEstimator est(cfg, d);
  est.start(col.callbacks());
  line_.tx_Bps = 5e6;
  // The capture waits up to 10 s of the clock for the sampler it stopped.
  const bool stopped = col.wait_line("estimator thread stopped: scripted capture failure", 30000ms);
  est.stop();
  std::string lines;
  for (const auto& l : col.lines) lines += l + "\n";
  EXPECT_TRUE(stopped) << lines;
  EXPECT_GT(sampler_probes.load(), 0);
}

TEST(HwmActive, PerFlowTierForcesTheHighWaterMark) {
  struct Case {
    const char* tier;
    bool setting;
    const char* source;
    bool expect;
  };
  const Case cases[] = {
      {"off", false, "counters", false},
      {"off", true, "counters", true},
      {"on", false, "etw_per_flow", true},
      {"on", false, "counters", false},
      {"pending", false, "etw_per_flow", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tier) + " " + c.source);
    EXPECT_EQ(hwm_active(c.tier, c.setting, c.source), c.expect);
  }
}

// The hwm setting (here from --hwm over the file) reaches the evaluation of
// each captured epoch; the epoch record written before it carries the flag.
TEST_F(RealEstimatorTest, HwmSettingReachesTheEpochEvaluation) {
  for (const bool hwm : {false, true}) {
    SCOPED_TRACE(hwm ? "--hwm" : "no --hwm");
    TempDir records;
    ScopedEnv record_env(kEpochRecordDirEnv, records.path().c_str());
    FakeLine line;
    Config cfg = config_;
    cfg.hwm = hwm;
    cfg.hwm_given = true;
    Collector col{line.clock};
    RealEstimator est(cfg, fake_deps(line));
    est.start(col.callbacks());
    line.rx_Bps = 5e6;
    ASSERT_TRUE(col.wait_line("burst on #7 (rx/download)", 5000ms));
    est.stop();
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(records.path())) files.push_back(e.path().string());
    ASSERT_FALSE(files.empty());
    for (const auto& f : files) {
      const auto record = read_epoch_record(f);
      ASSERT_TRUE(record.has_value()) << f;
      EXPECT_EQ(record->hwm, hwm);
    }
  }
}

TEST_F(RealEstimatorTest, RefusedPressIsTraced) {
  auto est = make();
  est->pressRxBurst();
  EXPECT_NE(est->readTrace(1)[0].find("rx burst press ignored: button unavailable (calibration)"), std::string::npos);
}

}  // namespace
}  // namespace lineest

namespace lineest {
namespace {

// The NIC counter law at start-up on a busy line: the step defers (the stored
// octet law still arms the USB flush excision), and once the line is quiet the
// retry resumes and probes the echo hop, whose per-packet law replaces the
// stored one.
TEST_F(RealEstimatorTest, NicLawDefersOnABusyLineThenProbesWhenQuiet) {
  {
    LineStore store = LineStore::load(line_store_path());
    const LineIdentity id = line_.identity();
    store.select(id.nic, id.line);
    NicFp& fp = store.nic_record(id.nic).nic_fp;
    fp.byte_law.klass = "byte_quantized";
    fp.byte_law.quantum_b = 14480;
    fp.byte_law.flush_us = 2000;
    fp.byte_law.flush_lo_us = 1800;
    fp.byte_law.flush_hi_us = 2300;
    fp.t = 1;  // far older than 30 days: not reused
    ASSERT_EQ(store.save(), StoreSaveResult::written);
  }
  std::atomic<int> probes{0};
  std::string reflector;
  EstimatorDeps d = fake_deps(line_);
  d.echo_hop = "198.18.0.5";
  d.fingerprint_probe = [&](int, const std::string& to, int reps, double budget_s, int, double) {
    ++probes;
    reflector = to;
    EXPECT_EQ(reps, 8);
    EXPECT_EQ(budget_s, 15.0);
    NicFingerprint fp;
    fp.pkt_law.klass = fp.byte_law.klass = "per_packet";
    fp.pkt_law.batch_period_us = fp.byte_law.batch_period_us = 500;
    fp.finest_counter = "byte";
    fp.onset_res_us = 500;
    fp.t = 1000;
    for (const double size : {24586.0, 32756.0, 40960.0, 49130.0, 65504.0}) fp.ladder.push_back({size, 30000, 10});
    fp.burst_pass.bps = 4e8;  // the LAN's 3.2 Gbit/s: the gateway's echoes never cross the line
    return fp;
  };
  line_.rx_Bps = 5e6;  // 40 Mbit/s of someone else's download
  Collector col{line_.clock};
  RealEstimator est(config_, std::move(d));
  est.start(col.callbacks());
  // The estimator thread traces the deferral and then, on its way on, the
  // excision the stored law arms: wait for the later line, so both are in.
  ASSERT_TRUE(col.wait_line("USB flush excision ARMED (onset path): B=14480 band 1620-2530us", 5000ms));
  EXPECT_EQ(col.count_lines("USB flush excision ARMED (onset path): B=14480 band 1620-2530us"), 1u);
  EXPECT_EQ(col.count_lines("startup calibration deferred: "), 1u);
  EXPECT_EQ(probes.load(), 0);
  line_.rx_Bps = 0;
  ASSERT_TRUE(col.wait_line("NIC fp: pkt per-packet @ 500us | byte per-packet @ 500us; onset clock: byte counter ~500us",
                            30000ms));
  EXPECT_TRUE(col.wait_line("startup rx ladder sweep: not run (", 20000ms));
  EXPECT_TRUE(col.wait_line("rx burst button: unavailable (", 20000ms));
  est.stop();
  EXPECT_EQ(col.count_lines("startup calibration resumed: traffic quiet"), 1u);
  EXPECT_EQ(col.count_lines("startup calibration deferred: "), 1u) << "logged once per episode";
  EXPECT_EQ(probes.load(), 1);
  // A seat with no uplink rate yet has a start-up budget of one second of
  // 0.5 Mbit/s: no echo bursts beyond the line; the gateway answers for the law.
  EXPECT_EQ(reflector, "198.18.0.1");
  EXPECT_EQ(col.count_lines("NIC fp: no echo bursts beyond the line (start-up budget: "), 1u);
  // The gateway's ladder, taken for the budget, is not held as the seat's: the
  // rx burst button names what is missing (no tx line), not a missing
  // reflector, and the main loop's sweep at the hop stays wanted.
  EXPECT_EQ(col.count_lines("rx burst button: unavailable (no_reflector)"), 0u);
  EXPECT_EQ(col.count_lines("rx burst button: unavailable (no_tx)"), 1u);
  EXPECT_EQ(col.count_lines("startup rx ladder sweep: not run (the rx burst gate blocks without a ladder: no_tx)"), 1u);
  const LineStore after = LineStore::load(line_store_path());
  EXPECT_EQ(after.nic.at(line_.identity().nic).nic_fp.byte_law.klass, "per_packet");
  // Nor is the gateway's cold-burst rate held as the line's.
  EXPECT_EQ(col.count_lines("burst_pass suppressed: gateway reflector is LAN-local (not a WAN line property)"), 1u);
  EXPECT_EQ(col.count_lines("line burst-pass: "), 0u);
  const auto stored = after.line.find(line_.identity().line);
  EXPECT_TRUE(stored == after.line.end() || stored->second.burst_pass.bps == 0);
}

}  // namespace
}  // namespace lineest

namespace lineest {
namespace {

// A seat whose NIC law is stored (no echoes at start-up, so no ladder is held):
// the main loop sweeps a ladder once the rx burst gate could open with one,
// and says once why not while it could not.
class StoredNicLawTest : public RealEstimatorTest {
 protected:
  double seat_rx_Bps = 5e6;   // the seat's committed download (and its router's burst pass)
  double sweep_scale = 0;     // the echo scale the last sweep was asked for
  bool seat_burst_pass = true;  // the line holds a cold-burst reading
  std::string seat_ladder_hop;   // the line holds a ladder a sweep at this hop kept ("" none)
  int seat_rx_tier = 3;          // the committed download's grade (3: measured)
  std::vector<double> sweep_sizes = {24586.0, 32756.0, 40960.0, 49130.0, 65504.0};  // the sizes a sweep answers
  std::function<void(RealEstimator&, Collector&)> then;  // runs once want is traced, before the stop
  bool seat_law = true;  // the NIC's counter law is stored (measured yesterday)
  // In place of the ladder-only sweep: the probe's answer to (reflector, repetitions, scale).
  std::function<NicFingerprint(const std::string&, int, double)> probe;
  // Runs the estimator on the seeded seat until want is traced; the number of sweeps it asked for.
  int run_until_traced(bool committed_lines, const std::string& want, std::size_t sweep_lines) {
    const double now = line_.clock->unix_s();
    {
      LineStore store = LineStore::load(line_store_path());
      const LineIdentity id = line_.identity();
      store.select(id.nic, id.line);
      NicFp& fp = store.nic_record(id.nic).nic_fp;
      if (seat_law) {
        fp.pkt_law.klass = fp.byte_law.klass = "per_packet";
        fp.finest_counter = "byte";
        fp.onset_res_us = 500;
        fp.t = now - 86400;  // measured yesterday: reused
      }
      if (committed_lines) {
        SeatRecord& seat = RealEstimator::current_seat_record(store);
        seat.tx_committed = CommittedRate{1e6, now - 60, 3};
        seat.rx_committed = CommittedRate{seat_rx_Bps, now - 60, seat_rx_tier};
        if (seat_burst_pass)
          store.line_record(id.line).burst_pass.bps = seat_rx_Bps;  // the router passes cold bursts at the line rate
        if (!seat_ladder_hop.empty()) {
          // What a sweep at that hop a day ago kept with the line.
          StoredLadder& l = store.line_record(id.line).rx_ladder;
          l = StoredLadder{now - 86400, seat_ladder_hop, {}};
          for (int round = 0; round < 3; ++round)
            for (const double size : sweep_sizes) l.rungs.push_back({size, 30000 + size * 1.2, 10});
        }
      }
      EXPECT_EQ(store.save(), StoreSaveResult::written);
    }
    std::atomic<int> sweeps{0};
    EstimatorDeps d = fake_deps(line_);
    d.echo_hop = "198.18.0.5";
    d.fingerprint_probe = [&](int, const std::string& to, int reps, double budget_s, int, double scale) {
      ++sweeps;
      sweep_scale = scale;
      if (probe) return probe(to, reps, scale);
      EXPECT_EQ(to, "198.18.0.5");
      EXPECT_EQ(reps, 0) << "a sweep wants the ladder only";
      EXPECT_EQ(budget_s, 15.0);
      NicFingerprint fp;
      for (int round = 0; round < 3; ++round)
        for (const double size : sweep_sizes) fp.ladder.push_back({size, 30000 + size * 1.2, 10});
      return fp;
    };
    Collector col{line_.clock};
    RealEstimator est(config_, std::move(d));
    est.start(col.callbacks());
    EXPECT_TRUE(col.wait_line(want, 20000ms));
    if (then) then(est, col);
    EXPECT_TRUE(col.wait_samples(col.samples.size() + 5, 10000ms));  // later loop passes add nothing
    est.stop();
    EXPECT_EQ(col.count_lines("startup rx ladder sweep: "), sweep_lines);
    return sweeps.load();
  }
};

// A 10 Mbit/s download: the loop's sweep shrinks its echoes to the line.
TEST_F(StoredNicLawTest, ASlowLinesSweepShrinksItsEchoes) {
  seat_rx_Bps = 10e6 / 8;
  EXPECT_EQ(run_until_traced(true,
                             "startup rx ladder sweep: 15 samples - rx burst button available (nothing submitted: a "
                             "press measures with its own sweep)",
                             2),
            1);
  EXPECT_LT(sweep_scale, 1.0);
  EXPECT_DOUBLE_EQ(sweep_scale, rx_ladder_scale(10e6 / 8));
}

// A known seat that swept a ladder at this hop on an earlier start holds it
// again: no sweep, the button opens from it. At another hop it sweeps.
TEST_F(StoredNicLawTest, AKnownSeatHoldsTheLadderItSweptBefore) {
  seat_rx_Bps = 10e6 / 8;
  seat_ladder_hop = "198.18.0.5";
  EXPECT_EQ(run_until_traced(true,
                             "startup rx ladder sweep: not run - this seat's ladder at 198.18.0.5 (15 rungs, 1d old) is "
                             "held for the rx burst gate",
                             1),
            0);
}

TEST_F(StoredNicLawTest, ALadderStoredAtAnotherHopIsSweptAgain) {
  seat_rx_Bps = 10e6 / 8;
  seat_ladder_hop = "198.18.0.9";
  EXPECT_EQ(run_until_traced(true,
                             "startup rx ladder sweep: 15 samples - rx burst button available (nothing submitted: a "
                             "press measures with its own sweep)",
                             2),
            1);
  EXPECT_EQ(LineStore::load(line_store_path()).line_record(line_.identity().line).rx_ladder.hop, "198.18.0.5");
}

// Both lines known but no cold-burst reading yet (a seat that never swept a
// ladder at the hop): the loop's sweep reads it, and the button opens.
TEST_F(StoredNicLawTest, WithoutAColdBurstReadingTheSweepReadsItAndTheButtonOpens) {
  seat_burst_pass = false;
  EXPECT_EQ(run_until_traced(true,
                             "startup rx ladder sweep: 15 samples - rx burst button available (nothing submitted: a "
                             "press measures with its own sweep)",
                             2),
            1);
}

// A busy host answered too few sizes on time: no reading, so the ladder is not
// held and the loop sweeps once more later, not at once.
TEST_F(StoredNicLawTest, ASweepTooThinForTheColdBurstIsTriedOnceMoreLater) {
  seat_burst_pass = false;
  sweep_sizes = {24586.0, 32756.0, 65504.0};
  EXPECT_EQ(run_until_traced(true,
                             "startup rx ladder sweep: 9 samples - rx burst button available to a press that sweeps "
                             "first (nothing submitted: a press measures with its own sweep); one more sweep in 30 s",
                             2),
            1);
}

// Both lines measured and the counter law held, but no cold-burst reading and
// no ladder, and no loop sweep to give them (the law probe is off here): the
// button lets a press through, and the press reads the cold burst from its own
// sweep before it reads the line, one sweep for both, the reading folded once.
TEST_F(StoredNicLawTest, APressReadsTheMissingColdBurstFromItsOwnSweep) {
  seat_burst_pass = false;
  config_.no_nic_fingerprint = true;
  then = [](RealEstimator& est, Collector& col) {
    est.pressRxBurst();
    EXPECT_TRUE(col.wait_line("rx burst ballpark", 20000ms));
    EXPECT_EQ(col.count_lines("rx ladder (cold burst): the router passed it at "), 1u);
    EXPECT_EQ(col.count_lines("rx burst skipped"), 0u);
    EXPECT_EQ(col.count_lines("fails the gate"), 0u);
  };
  EXPECT_EQ(run_until_traced(true,
                             "rx burst button: AVAILABLE (a press sweeps its own echo ladder first and reads how the "
                             "router passes a cold burst before the line)",
                             0),
            1);
  LineStore after = LineStore::load(line_store_path());
  after.select(line_.identity().nic, line_.identity().line);
  const BurstPass& pass = RealEstimator::current_seat_record(after).burst_pass;
  EXPECT_GT(pass.bps, 0);
  EXPECT_EQ(pass.hist.size(), 1u) << "one sweep, one reading";
}

// A press whose sweep lost most of its echoes to a busy host gives no value and
// says why, however the rungs left would fit; the loop's own sweep before it
// was on time and opened the button.
TEST_F(StoredNicLawTest, APressWhoseEchoesMostlyCameLateGivesNoValue) {
  int calls = 0;
  probe = [&](const std::string&, int, double) {
    NicFingerprint fp;
    for (int round = 0; round < 3; ++round)
      for (const double size : sweep_sizes) fp.ladder.push_back({size, 30000 + size * 1.2, 10});
    fp.ladder_echoes = 27;
    fp.ladder_echoes_late = ++calls == 1 ? 0 : 15;
    return fp;
  };
  then = [](RealEstimator& est, Collector& col) {
    est.pressRxBurst();
    EXPECT_TRUE(col.wait_line("rx burst ballpark: ladder abstained (the host held the poller up for too many echoes "
                              "to read the line; fresh sweep 15 samples); timing untrusted: 15 of 27 echoes",
                              20000ms));
    EXPECT_EQ(col.count_lines("rx burst ballpark "), 0u);
  };
  EXPECT_EQ(run_until_traced(true,
                             "startup rx ladder sweep: 15 samples - rx burst button available (nothing submitted: a "
                             "press measures with its own sweep)",
                             2),
            2);
}

// Automatic download bursts on a line whose ladders come back too late to
// read: the third in a row stops them. The attachment then flips to another
// network and back: the start-up runs twice more, no burst is due at once
// and the stop holds on the network that stopped (a return is no new network).
TEST_F(StoredNicLawTest, StoppedAutomaticBurstsStayStoppedWhenTheAttachmentFlipsAway) {
  config_.auto_rx_burst_min = 1;
  config_.auto_rx_burst_min_given = true;
  config_.auto_tx_burst_min = 0;
  config_.auto_tx_burst_min_given = true;
  int calls = 0;
  probe = [&](const std::string&, int, double) {
    NicFingerprint fp;
    for (int round = 0; round < 3; ++round)
      for (const double size : sweep_sizes) fp.ladder.push_back({size, 30000 + size * 1.2, 10});
    fp.ladder_echoes = 27;
    fp.ladder_echoes_late = ++calls == 1 ? 0 : 15;  // the loop's sweep on time, the bursts' late
    return fp;
  };
  const auto set_network = [&](const char* gateway, const char* key) {
    std::lock_guard lock(line_.id_m);
    line_.gateway = gateway;
    line_.line_key = key;
  };
  then = [&](RealEstimator&, Collector& col) {
    // Bursts 1, 3 and 7 minutes after the start, each without a value.
    ASSERT_TRUE(col.wait_line("auto rx burst: no value, 3 in a row - stopped", 900000ms));
    EXPECT_EQ(col.count_lines("auto rx burst: firing"), 3u);
    set_network("198.18.0.254", "11:22:33:44:55:99");
    ASSERT_TRUE(col.clock->run_until([&] { return col.count_lines("re-running startup") == 1; }, 60));
    col.clock->run_for(120);  // the other network's start-up and a loop on it
    set_network("198.18.0.1", "11:22:33:44:55:66");
    ASSERT_TRUE(col.clock->run_until([&] { return col.count_lines("re-running startup") == 2; }, 60));
    col.clock->run_for(900);
    EXPECT_EQ(col.count_lines("auto rx burst: firing"), 3u) << "no burst on the network that stopped";
    EXPECT_EQ(col.count_lines("auto rx burst due, waiting: no_value"), 1u) << "stopped, and says so on its return";
    EXPECT_EQ(col.count_lines("auto rx burst: a rx value"), 0u) << "the line restored from the store is no value";
  };
  // The loop's sweep on the first start; on each return the ladder is held.
  run_until_traced(true,
                   "startup rx ladder sweep: 15 samples - rx burst button available (nothing submitted: a press "
                   "measures with its own sweep)",
                   4);
}

// Both lines measured, but the start-up's law probe found no law (a gateway
// that drops large echoes, a busy host), so the counter clock was never timed
// and no ladder or cold-burst reading is held. A press times the clock with
// its own echo bursts at the ISP hop, within the sweep's share of the line,
// keeps the law and the cold burst they read, then sweeps and reads the line.
class PressLawTest : public StoredNicLawTest {
 protected:
  // Runs the seat at rx_Bps through one press; the press's law bursts and its echo scale.
  void press_times_the_clock(double rx_Bps, int want_bursts) {
    seat_law = false;
    seat_burst_pass = false;
    seat_rx_Bps = rx_Bps;
    std::vector<std::pair<std::string, int>> hop_calls;  // (reflector, repetitions) at the hop
    probe = [&](const std::string& to, int reps, double) {
      NicFingerprint fp;
      if (to != "198.18.0.5") return fp;  // the start-up's law probe at the gateway: no echo answered
      hop_calls.emplace_back(to, reps);
      fp.pkt_law.klass = fp.byte_law.klass = "per_packet";
      fp.pkt_law.batch_period_us = fp.byte_law.batch_period_us = 400;
      fp.finest_counter = "byte";
      fp.onset_res_us = 400;
      fp.t = line_.clock->unix_s();
      fp.burst_pass.bps = seat_rx_Bps;  // the law bursts crossed the line at its rate
      fp.burst_pass.t = fp.t;
      for (int round = 0; round < 3; ++round)
        for (const double size : sweep_sizes) fp.ladder.push_back({size, 30000 + size * 1.2, 10});
      return fp;
    };
    then = [&](RealEstimator& est, Collector& col) {
      est.pressRxBurst();
      EXPECT_TRUE(col.wait_line("rx burst ballpark", 20000ms));
      EXPECT_EQ(col.count_lines("rx burst: ladder sweep at 198.18.0.5 after echo bursts that time the adapter's "
                                "counter clock"),
                1u);
      EXPECT_EQ(col.count_lines("rx burst: echo bursts at 198.18.0.5 timed the adapter's counters: NIC fp: pkt "
                                "per-packet"),
                1u);
      EXPECT_EQ(col.count_lines("rx burst skipped"), 0u);
      EXPECT_EQ(col.count_lines("fails the gate"), 0u);
      EXPECT_EQ(col.count_lines("rx ladder (cold burst): "), 0u) << "the law bursts read it; the ladder is not read twice";
    };
    run_until_traced(true,
                     "rx burst button: AVAILABLE (a press times the adapter's counter clock with echo bursts beyond "
                     "the line and sweeps its own echo ladder first, and reads how the router passes a cold burst "
                     "before the line)",
                     1);  // the loop's sweep: not run, the gate blocks without a ladder
    ASSERT_EQ(hop_calls.size(), 1u) << "one probe at the hop: the press's";
    EXPECT_EQ(hop_calls.front().second, want_bursts);
    EXPECT_DOUBLE_EQ(sweep_scale, rx_ladder_scale(seat_rx_Bps, want_bursts)) << "the law bursts share the sweep's bytes";
    LineStore after = LineStore::load(line_store_path());
    after.select(line_.identity().nic, line_.identity().line);
    EXPECT_EQ(after.nic.at(line_.identity().nic).nic_fp.onset_res_us, 400);
    EXPECT_TRUE(after.nic.at(line_.identity().nic).nic_fp.law_source.empty());
    const BurstPass& pass = RealEstimator::current_seat_record(after).burst_pass;
    EXPECT_EQ(pass.bps, seat_rx_Bps);
    EXPECT_EQ(pass.hist.size(), 1u) << "one reading";
  }
};

// 40 Mbit/s: the full ladder fits the share beside the start-up's eight bursts.
TEST_F(PressLawTest, AFastLinesPressTimesTheMissingClockWithEightBursts) {
  press_times_the_clock(40e6 / 8, 8);
  EXPECT_EQ(sweep_scale, 1.0);
}

// 20 Mbit/s: the least bursts the law needs, and the ladder shrinks for them.
TEST_F(PressLawTest, ASlowerLinesPressTimesItWithTheLeastBurstsAndASmallerLadder) {
  press_times_the_clock(20e6 / 8, 4);
  EXPECT_LT(sweep_scale, rx_ladder_scale(20e6 / 8));
}

// The same seat with fingerprinting turned off: no press may send law bursts,
// so the button stays closed and names the missing counter clock.
TEST_F(StoredNicLawTest, WithTheFingerprintOffThePressDoesNotTimeTheClock) {
  seat_law = false;
  seat_burst_pass = false;
  config_.no_nic_fingerprint = true;
  EXPECT_EQ(run_until_traced(true,
                             "rx burst button: unavailable (calibration) \xe2\x80\x94 the adapter's counter clock is "
                             "not known yet",
                             0),
            0);
}

// The same seat with its download line only a ballpark: a cold burst is never
// judged against it, so the button stays closed and says why.
TEST_F(StoredNicLawTest, AColdBurstIsNotJudgedAgainstABallpark) {
  seat_burst_pass = false;
  seat_rx_tier = 2;
  config_.no_nic_fingerprint = true;
  EXPECT_EQ(run_until_traced(true,
                             "rx burst button: unavailable (calibration) \xe2\x80\x94 how the router passes a cold "
                             "burst has not been measured on this line yet",
                             0),
            0);
}

TEST_F(StoredNicLawTest, WithoutATxLineTheSweepIsNotRunAndSaysSoOnce) {
  EXPECT_EQ(run_until_traced(false, "startup rx ladder sweep: not run (the rx burst gate blocks without a ladder: no_tx)", 1),
            0);
}

TEST_F(StoredNicLawTest, OnAShapedLineWithBothValuesTheLoopSweepsOnce) {
  EXPECT_EQ(run_until_traced(true,
                             "startup rx ladder sweep: 15 samples - rx burst button available (nothing submitted: a "
                             "press measures with its own sweep)",
                             2),
            1);
}

}  // namespace
}  // namespace lineest

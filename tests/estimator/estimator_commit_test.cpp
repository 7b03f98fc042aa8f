// The commit gate inside the running estimator: a commit reaches the next
// telemetry message as max_rx with its time and ballpark flag, and a user clear
// empties the committed lines.
#include "lineest/estimator/real_estimator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "lineest/base/manual_clock.h"
#include "lineest/store/data_files.h"
#include "lineest/store/line_store.h"
#include "tests/support/meter_watched.h"
#include "tests/support/temp_dir.h"

namespace lineest {
namespace {

using namespace std::chrono_literals;

constexpr double MB = 1e6;

// An idle interface and answering probes: the estimator starts and publishes.
// The attachment is made up too, so nothing looks up the machine's own gateway
// (no ARP request, no gateway page or PTR lookup, no UPnP meter).
EstimatorDeps idle_deps() {
  EstimatorDeps d;
  d.meter_watches = true;  // as behind a router that counts the line's bytes
  d.identify = [](int) { return LineIdentity{"aa:bb:cc:00:00:07", "11:22:33:44:55:66", "198.18.0.1", 7}; };
  d.read_counters = [](int) {
    IfCounters c;
    c.ok = true;
    return c;
  };
  d.paced_poll = [](int, double, double) { return PacedPoll{}; };
  d.echo = [](const std::string&, int, int, int) -> std::optional<double> { return 10.0; };
  d.udp_probe = [](const std::string&, int, int, double) -> std::optional<double> { return std::nullopt; };
  d.choose_interface = [] { return 0; };
  d.skip_hop_search = true;
  return d;
}

struct Telemetry {
  std::mutex m;
  std::condition_variable cv;
  std::vector<nlohmann::json> messages;
  EstimatorCallbacks callbacks() {
    EstimatorCallbacks cb;
    cb.on_sample = [this](const Sample& s) {
      std::lock_guard g(m);
      messages.push_back(telemetry_json(s));
      cv.notify_all();
    };
    return cb;
  }
  std::optional<nlohmann::json> wait_for(const std::function<bool(const nlohmann::json&)>& pred,
                                         std::chrono::milliseconds timeout) {
    std::unique_lock g(m);
    std::optional<nlohmann::json> found;
    cv.wait_for(g, timeout, [&] {
      for (const auto& msg : messages) {
        if (pred(msg)) {
          found = msg;
          return true;
        }
      }
      return false;
    });
    return found;
  }
};

// A stored upload mark of 100 Mbit/s on a 10 Mbit/s line showed as "Ever seen
// ↑ 100 Mbit/s" and, with the hwm setting on, seeded the upload line at (100).
// At start-up a stored mark passes the gate as the stored line does: one
// written before marks carried their evidence is neither shown nor seeded (nor
// kept in the file); one with its evidence comes back within it.
TEST(EstimatorCommit, AStoredMarkIsShownAndSeededOnlyWithinItsEvidence) {
  struct Case {
    const char* name;
    bool stamped;
    double sent_mbit;   // what the upload that set it sent while sending
    double shown_kbit;  // "Ever seen" and the seeded line (0: neither)
  };
  const Case cases[] = {
      {"written before marks carried evidence", false, 0, 0},
      {"stored above what its upload sent: it comes back at that", true, 10, 10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    testing_support::ScopedEnv env("TEQO_CONFIG_DIR", dir.path().c_str());
    EstimatorDeps deps = idle_deps();
    auto clock = std::make_shared<ManualClock>();
    deps.clock = clock;
    const LineIdentity id = deps.identify(0);
    {
      LineStore store = LineStore::load(line_store_path());
      store.select(id.nic, id.line);
      HighWater mark{100 * MB / 8, clock->unix_s() - 3600};
      mark.stamped = c.stamped;
      mark.sent_bps = c.sent_mbit * MB / 8;
      store.line_record(store.cur_line).tx_hwm = mark;
      ASSERT_EQ(store.save(), StoreSaveResult::written);
    }
    Config config;
    config.sat_probe_host = "198.18.0.1";  // never probed: nothing here starts the estimator
    config.hwm = true;
    config.hwm_given = true;
    RealEstimator est(config, std::move(deps));
    est.open_line_store(id);
    LineRecord& line = est.line_store().line_record(est.line_store().cur_line);
    est.publish_stored_line(line);
    EXPECT_DOUBLE_EQ(est.adapterInfo().tx_hwm, c.shown_kbit);
    MainLoopArgs args;
    args.hwm_fresh_s = 14 * 86400.0;
    est.startup_nic_calibration(&args, "");
    const CommittedLine tx = est.committed_line(1);
    EXPECT_EQ(tx.set, c.shown_kbit > 0);
    if (tx.set) EXPECT_DOUBLE_EQ(tx.value * 8 / 1000, c.shown_kbit);
    LineStore kept = LineStore::load(line_store_path());
    kept.select(id.nic, id.line);
    EXPECT_DOUBLE_EQ(kept.line_record(kept.cur_line).tx_hwm.bps * 8 / 1000, c.shown_kbit);
  }
}

TEST(EstimatorCommit, CommitReachesTheStoreFileAndTheNextTelemetryMessage) {
  testing_support::TempDir dir;
  testing_support::ScopedEnv env("TEQO_CONFIG_DIR", dir.path().c_str());
  Config config;
  config.sat_probe_host = "198.18.0.1";  // never probed: the hop search is off and probes are fakes
  config.no_probes = true;               // a clear then does not re-run the start-up by itself
  Telemetry telemetry;
  RealEstimator est(config, idle_deps());
  std::vector<LineEvent> events;
  est.line_commit().set_line_event_listener([&](const LineEvent& e) { events.push_back(e); });
  // Run the start-up (store opened, seat selected), then commit on this thread
  // with the estimator thread stopped, as the estimator thread would.
  est.start(telemetry.callbacks());
  ASSERT_TRUE(telemetry.wait_for([](const nlohmann::json&) { return true; }, 3000ms));
  est.stop();
  LineStore& store = est.line_store();
  LineRecord& line = store.line_record(store.cur_line);
  const double now = 1'700'000'000.0;
  EXPECT_EQ(est.commit_line(0, 50 * MB, 0.9, CommitSource::measured, now, 3600, false, line, 3, -1, false, "test",
                            false),
            CommitVerdict::up);
  EXPECT_EQ(est.commit_verdict_text(0, CommitVerdict::up), "[committed]");
  EXPECT_TRUE(est.has_committed_line(0));

  const LineStore file = LineStore::load(line_store_path());
  const auto seat = file.seat.find(seat_key(store.cur_nic, store.cur_line));
  ASSERT_NE(seat, file.seat.end()) << "linespeed_fp.json holds the seat";
  EXPECT_EQ(seat->second.rx_committed.bps, 50 * MB);
  EXPECT_EQ(seat->second.rx_committed.tier, 3);

  est.publish_sample(false, false);
  nlohmann::json last;
  {
    std::lock_guard g(telemetry.m);
    last = telemetry.messages.back();
  }
  EXPECT_EQ(last["type"], "telemetry");
  EXPECT_EQ(last["max_rx"], 400'000.0);
  EXPECT_EQ(last["max_rx_ts"], static_cast<std::int64_t>(now * 1000));
  EXPECT_EQ(last["max_rx_ballpark"], false);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().reason, "up");

  est.clearAll();
  EXPECT_FALSE(est.has_committed_line(0));
  EXPECT_EQ(est.commit_line(0, 50 * MB, 0.9, CommitSource::measured, now, 3600, false, line, 3, -1, false, "test",
                            false),
            CommitVerdict::hold)
      << "a reading from before the clear commits nothing until the start-up re-ran";
  EXPECT_EQ(events.back().reason, "hold:superseded-gen");
}

}  // namespace
}  // namespace lineest

namespace lineest {
namespace {

// A router FIFO reading stored after the upload was measured (its drain rate
// taken from its own fill slope) follows the measured tx line at the next
// commit, here a download's, and the save after the commit keeps it.
TEST(EstimatorCommit, ADownloadCommitReconvertsAReadingStoredAfterTheMeasuredUpload) {
  testing_support::TempDir dir;
  testing_support::ScopedEnv env("TEQO_CONFIG_DIR", dir.path().c_str());
  RealEstimator est{Config{}, testing_support::meter_watched()};  // readings are judged as measured
  LineStore& store = est.line_store();
  store.select("aa", "L");
  RealEstimator::current_seat_record(store).medium = "wired";
  LineRecord& line = store.line_record("L");
  const double now = 1'700'000'000.0;
  ASSERT_EQ(est.commit_measured_tx("tx.burst", 1 * MB, now, 3600, false, line), CommitVerdict::up);  // 8 Mbit/s
  ASSERT_EQ(est.line_commit().tier(1), 3);
  RouterFifo fifo;
  fifo.q_bytes = 75000;
  fifo.q_delay_ms = 100;
  fifo.method = "burst_tail";
  fifo.t = now;
  fifo.medium = "wired";
  fifo.c_bps = 0.75 * MB;  // 6 Mbit/s
  fifo.c_src = "slope";
  line.router_fifo = fifo;

  ASSERT_EQ(est.commit_line(0, 5 * MB, 0.9, CommitSource::passive, now + 60, 3600, false, line, 3, -1, false, "",
                            false),
            CommitVerdict::up);
  bool traced = false;
  for (const std::string& l : est.readTrace(50)) {
    if (l.find("router uplink FIFO: re-converted the slope-converted wired tail Q 73 -> 98 KB (D 100.0 ms, C 6 -> 8 "
               "Mbit/s, measured tx line)") != std::string::npos) {
      traced = true;
    }
  }
  EXPECT_TRUE(traced);
  const RouterFifo saved = LineStore::load(line_store_path()).line_record("L").router_fifo;
  EXPECT_EQ(saved.c_src, "measured");
  EXPECT_DOUBLE_EQ(saved.c_bps, 1 * MB);
  EXPECT_DOUBLE_EQ(saved.q_bytes, 75000 + 0.25 * MB * 0.1);
}

TEST(EstimatorCommit, CounterReadsFeedTheEvidenceWindows) {
  testing_support::TempDir dir;
  testing_support::ScopedEnv env("TEQO_CONFIG_DIR", dir.path().c_str());
  Config config;
  config.sat_probe_host = "198.18.0.1";
  EstimatorDeps deps = idle_deps();  // no hop search: the start-up pass sends nothing
  // 0.5 MB/s of downloads, below the 8 Mbit/s trigger: counters grow with the elapsed time.
  auto clock = std::make_shared<ManualClock>();
  deps.clock = clock;
  deps.read_counters = [clock](int) {
    IfCounters c;
    const double s = clock->elapsed_s();
    c.in_octets = static_cast<std::uint32_t>(s * 0.5e6);
    c.ok = true;
    return c;
  };
  deps.choose_interface = [] { return 7; };
  RealEstimator est(config, deps);
  est.start({});
  // Under three seconds: a download that holds its rate longer brings the
  // trigger down to half of it and is captured.
  clock->run_for(2.9);
  est.stop();
  const auto& one_s = est.throughput_windows().table(0, 0);
  ASSERT_FALSE(one_s.empty());
  EXPECT_NEAR(one_s.front().rate, 0.5e6, 0.05e6);
  EXPECT_TRUE(est.throughput_windows().table(1, 0).empty()) << "no upload";
}

}  // namespace
}  // namespace lineest

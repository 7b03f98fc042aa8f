// The router's uplink queue reading on a known seat in the line lab (40/8
// Mbit/s, 100 ms of uplink buffer: a queue of about 100 KB). A reading stored
// against the start-up's tx ballpark follows the drain rate of the first
// measured upload (its bytes are the same queue delay at the measured rate),
// and a known seat with a measured uplink and no reading takes one once,
// within one second of its uplink.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "lineest/os/clock.h"
#include "lineest/store/line_store.h"
#include "tests/lab/driver_support.h"
#include "tests/lab/lab_support.h"
#include "tests/support/temp_dir.h"

namespace lineest::lab {
namespace {

using namespace std::chrono_literals;
using testing_support::ScopedEnv;
using testing_support::TempDir;

constexpr double kDownMbit = 40;
constexpr double kUpMbit = 8;
constexpr double kBytesPerMbit = 125000;
constexpr const char* kIperfPort = "5244";
// What a measured upload may be off the shaped uplink by (its goodput against the shaper's rate).
constexpr double kMeasuredTolerance = 0.1;

class RouterFifoLabTest : public DriverLabTest<RouterFifoLabTest> {
 public:
  static LabParams lab_params() { return shaped_line(kDownMbit, kUpMbit); }
};

// The seeded seat of the lab's client: its download measured, its medium wired.
bool seed_known_seat(double tx_Bps, const RouterFifo& fifo) {
  const std::string key = lab_seat_key();
  const std::size_t bar = key.find('|');
  if (bar == std::string::npos) return false;
  LineStore store;
  store.select(key.substr(0, bar), key.substr(bar + 1));
  SeatRecord& seat = store.seat_record(key);
  commit_rx(seat, kDownMbit * kBytesPerMbit);
  if (tx_Bps > 0) seat.tx_committed = {tx_Bps, unix_time_s() - 60, 3};
  seat.medium = "wired";
  store.line_record(store.cur_line).router_fifo = fifo;
  return store.save() == StoreSaveResult::written;
}

RouterFifo stored_fifo() {
  const std::string key = lab_seat_key();
  const LineStore store = LineStore::load(line_store_path());
  const auto it = store.line.find(key.substr(key.find('|') + 1));
  return it == store.line.end() ? RouterFifo{} : it->second.router_fifo;
}

// A reading the start-up took against a tx ballpark 25 % below the line: 100 ms
// of queue read as 75 KB at 6 Mbit/s.
TEST_F(RouterFifoLabTest, AReadingTakenAgainstTheBallparkFollowsTheMeasuredUpload) {
  TempDir dir;
  ScopedEnv config("TEQO_CONFIG_DIR", dir.path().c_str());
  RouterFifo seeded;
  seeded.q_bytes = 75000;
  seeded.q_delay_ms = 100;
  seeded.method = "burst_tail";
  seeded.band = {65000, 85000};
  seeded.t = unix_time_s() - 3600;
  seeded.medium = "wired";
  seeded.c_bps = 6 * kBytesPerMbit;
  seeded.c_src = "ballpark";
  ASSERT_TRUE(seed_known_seat(0, seeded));
  std::atomic<bool> stop{false};
  std::thread uploads([&] {
    if (!wait_for_trace(dir.path(), "shared-line monitor: started", 90s)) return;
    for (int i = 0; i < 4 && !stop; ++i) {
      std::this_thread::sleep_for(3s);
      iperf_transfer("server", lab_addr("server"), kIperfPort, "8");
    }
  });
  const CommandResult run = run_driver_until(
      lab_driver_args("150"), 200s, dir.path(),
      [](const std::string& trace) { return trace.find("router uplink FIFO: re-converted the ") != std::string::npos; },
      2s);
  stop = true;
  uploads.join();
  ASSERT_TRUE(run.ok()) << run.err;
  const std::vector<std::string> lines = trace_lines(read_trace(dir.path()));
  EXPECT_TRUE(any_line_has(lines, "router uplink FIFO: reused (Q ~73 KB")) << "a known seat's reading is reused";
  const std::vector<std::string> re = lines_with(lines, "router uplink FIFO: re-converted the ");
  ASSERT_EQ(re.size(), 1u) << read_trace(dir.path());
  std::printf("  %s\n", re[0].c_str());
  EXPECT_NE(re[0].find("ballpark-converted wired tail Q 73 -> "), std::string::npos) << re[0];
  EXPECT_NE(re[0].find("(D 100.0 ms, C 6 -> "), std::string::npos) << re[0];
  EXPECT_NE(re[0].find("measured tx line)"), std::string::npos) << re[0];
  // The stored queue is the same 100 ms at the measured rate.
  const RouterFifo after = stored_fifo();
  EXPECT_EQ(after.c_src, "measured");
  EXPECT_NEAR(after.c_bps, kUpMbit * kBytesPerMbit, kUpMbit * kBytesPerMbit * kMeasuredTolerance);
  EXPECT_NEAR(after.q_bytes, seeded.q_bytes + (after.c_bps - seeded.c_bps) * 0.1, 1.0);
  EXPECT_NEAR(after.band.hi - after.band.lo, 20000, 1.0);
  EXPECT_DOUBLE_EQ(after.t, seeded.t) << "the reading's time stays: it was not measured again";
}

// After a measured upload the pass of a known seat spends a tenth of a second
// of the uplink, too little for one reading; once it spends its one second on
// it, and a later start reuses what it read.
TEST_F(RouterFifoLabTest, AKnownSeatTakesItsReadingOnceWithinASecondOfItsUplink) {
  TempDir dir;
  ScopedEnv config("TEQO_CONFIG_DIR", dir.path().c_str());
  accept_terms(dir.path());  // the tail's bursts die at the sink past the line, a flood like any other
  ASSERT_TRUE(seed_known_seat(kUpMbit * kBytesPerMbit, RouterFifo{}));
  const auto start_up = [&] {
    return run_driver_until(lab_driver_args("60"), 120s, dir.path(),
                            [](const std::string& trace) { return trace.find("startup bytes: ") != std::string::npos; },
                            1s);
  };
  const CommandResult first = start_up();
  ASSERT_TRUE(first.ok()) << first.err;
  const std::vector<std::string> lines = trace_lines(read_trace(dir.path()));
  ASSERT_TRUE(any_line_has(lines, "router uplink FIFO: this known seat has no reading \u2014 it takes one once, "
                                  "within one second of its measured 8.0 Mbit/s uplink"))
      << read_trace(dir.path());
  const std::vector<std::string> budget = lines_with(lines, "startup bytes: ");
  ASSERT_FALSE(budget.empty());
  EXPECT_NE(budget.back().find("(1 s of the 8.0 Mbit/s uplink, measured tx line; known seat, its one second for "
                               "the router FIFO)"),
            std::string::npos)
      << budget.back();
  for (const auto& l : lines_with(lines, "router uplink FIFO")) std::printf("  %s\n", l.c_str());
  std::printf("  %s\n", budget.back().c_str());
  const RouterFifo fifo = stored_fifo();
  const bool stored = fifo.is_set();
  if (stored) {
    EXPECT_EQ(fifo.c_src, "measured");
    // 100 ms of an 8 Mbit/s uplink is 100 KB; the tail reads the queue within its band.
    EXPECT_GT(fifo.q_bytes, 50000) << router_fifo_text(fifo);
    EXPECT_LT(fifo.q_bytes, 200000) << router_fifo_text(fifo);
  } else {
    EXPECT_TRUE(any_line_has(lines, "router uplink FIFO: refused (")) << read_trace(dir.path());
  }

  const std::size_t before = lines.size();
  const CommandResult second = start_up();
  ASSERT_TRUE(second.ok()) << second.err;
  const std::vector<std::string> all = trace_lines(read_trace(dir.path()));
  const std::vector<std::string> again(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  EXPECT_FALSE(any_line_has(again, "this known seat has no reading")) << "the second is spent once";
  if (stored) EXPECT_TRUE(any_line_has(again, "router uplink FIFO: reused (")) << read_trace(dir.path());
}

}  // namespace
}  // namespace lineest::lab

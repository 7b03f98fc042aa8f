// The usage recorder's per-flow feed while armed: what the capture thread pays
// per TCP segment (one record_etw_tcp: an event copy in a short lane critical
// section) and what the recorder's own thread pays per event to merge it, turn
// sequence values into byte deltas and write the compressed "t" line.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "lineest/base/manual_clock.h"
#include "lineest/usage/usage_recorder.h"

namespace {

using lineest::UsageRecorder;

constexpr std::int64_t kLaneEvents = 32768;  // one lane's room between two drains
constexpr std::int64_t kSettle_us = 3000000;
constexpr std::uint32_t kSegment = 1448;
constexpr int kFlows = 8;

struct Armed {
  lineest::ManualClock clock;
  UsageRecorder rec{&clock};
  std::string dir = std::filesystem::temp_directory_path() / "tqlx_bench_recorder";
  std::int64_t t = 1000000;
  Armed() {
    UsageRecorder::ArmSettings s;
    s.capture_thread = false;
    s.outbox_dir = dir;
    s.max_bytes = 4000000000LL;  // no cap within the run
    s.max_dur_s = 1e6;
    s.program_name_fn = [](std::uint32_t) { return std::string("bench"); };
    s.local_addresses_fn = [] { return lineest::LocalAddrSet{}; };
    rec.arm(s, t, 1e6);
  }
  ~Armed() {
    rec.disarm();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // One ACK of a download on one of a few flows, 10 µs apart.
  void feed(std::int64_t i) {
    t += 10;
    const auto seq = static_cast<std::uint32_t>(i / kFlows) * kSegment;
    rec.record_etw_tcp(t, 1 + static_cast<std::uint64_t>(i % kFlows), 1, seq, 0, 0);
  }
};

void BM_RecordEtwTcp(benchmark::State& state) {
  Armed a;
  std::int64_t i = 0;
  for (auto _ : state) {
    a.feed(i++);
    if (i % kLaneEvents == 0) {
      state.PauseTiming();
      a.rec.drain_lanes(a.t + kSettle_us);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(i);
}
BENCHMARK(BM_RecordEtwTcp);

void BM_DrainAndWriteTcpLines(benchmark::State& state) {
  Armed a;
  std::int64_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (std::int64_t k = 0; k < kLaneEvents; ++k) a.feed(i++);
    state.ResumeTiming();
    a.rec.drain_lanes(a.t + kSettle_us);
  }
  state.SetItemsProcessed(i);
}
BENCHMARK(BM_DrainAndWriteTcpLines)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

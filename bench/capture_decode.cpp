// Cost of the per-flow capture's decoding: a recorded lab download (1514-byte
// data frames in, ACKs out, headers only) replayed through the capture's frame
// path (decode, byte table, flow events, UDP and ICMP stores, meters).
// Goal: at 1 Gbit/s of 1500-byte frames, about 83 000 frames a second, at most
// 2 % of one core. Reported: ns per frame and "cpu_pct_at_83k" = ns/frame x
// 83 000 / 1e7 (the share of one core at that rate). A second benchmark paces
// the replay at 83 000 frames/s for real and reports the thread's CPU share
// (CLOCK_THREAD_CPUTIME_ID), as the capture's own meter sees it.
// BM_CaptureDecode/1 runs with the offload-evidence window open.
#include <benchmark/benchmark.h>
#include <time.h>

#include <fstream>
#include <sstream>

#include "lineest/capture/capture_file.h"
#include "lineest/capture/flow_capture.h"

namespace {

constexpr double kFramesPerSecond = 83000;  // 1 Gbit/s of 1500-byte frames (1538 bytes on the wire each)

const std::vector<lineest::StoredFrame>& frames() {
  static const std::vector<lineest::StoredFrame> f = [] {
    std::ifstream in(std::string(TEQO_SOURCE_DIR) + "/tests/fixtures/capture/lab_download.pcapng", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return lineest::read_pcapng(ss.str()).value_or(std::vector<lineest::StoredFrame>{});
  }();
  return f;
}

std::int64_t thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void feed(lineest::EtwFlowCapturePtr& cap, const lineest::StoredFrame& f, std::int64_t time) {
  lineest::CapturedFrame c{f.bytes.data(), static_cast<std::uint32_t>(f.bytes.size()), f.wirelen, time, f.pkttype, 0};
  lineest::EtwFlowCapture::on_frame(cap, c);
}

void BM_CaptureDecode(benchmark::State& state) {
  const auto& fs = frames();
  if (fs.empty()) {
    state.SkipWithError("no fixture");
    return;
  }
  auto cap = lineest::EtwFlowCapture::create();
  lineest::EtwFlowCapture::start_replay(cap);
  // Argument 1: the offload-evidence window is open (every TCP/UDP unit is also counted as evidence).
  lineest::EtwFlowCapture::set_link_mtu(cap, 1500);
  lineest::EtwFlowCapture::set_rsc_level(cap, state.range(0) != 0);
  std::size_t i = 0;
  std::int64_t t = 1;
  for (auto _ : state) {
    feed(cap, fs[i], t);
    t += static_cast<std::int64_t>(1e9 / kFramesPerSecond);
    if (++i == fs.size()) {
      i = 0;
      lineest::EtwFlowCapture::drain_byte_entries(cap, {});  // the estimator drains once a second
    }
  }
  state.SetItemsProcessed(state.iterations());
  // kIsRate | kInvert reads elapsed seconds / value: value = frames / 1e9 gives
  // ns a frame; frames / (83 000 x 100) gives the percentage of one core at 83 000/s.
  state.counters["ns_per_frame"] = benchmark::Counter(static_cast<double>(state.iterations()) / 1e9,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["cpu_pct_at_83k"] = benchmark::Counter(
      static_cast<double>(state.iterations()) / (kFramesPerSecond * 100),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CaptureDecode)->Arg(0)->Arg(1);

// One second (or the benchmark's minimum time) of frames at 83 000 a second,
// fed in bursts of 83 every millisecond as ring blocks arrive.
void BM_CaptureDecodePaced(benchmark::State& state) {
  const auto& fs = frames();
  if (fs.empty()) {
    state.SkipWithError("no fixture");
    return;
  }
  auto cap = lineest::EtwFlowCapture::create();
  lineest::EtwFlowCapture::start_replay(cap);
  constexpr int kBurstFrames = 83;
  std::size_t i = 0;
  std::int64_t cpu_ns = 0, wall_ns = 0, n = 0;
  for (auto _ : state) {
    timespec start{}, now{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const std::int64_t c0 = thread_cpu_ns();
    for (int k = 0; k < kBurstFrames; ++k) {
      feed(cap, fs[i], start.tv_sec * 1000000000LL + start.tv_nsec + k);
      if (++i == fs.size()) i = 0;
    }
    cpu_ns += thread_cpu_ns() - c0;
    n += kBurstFrames;
    timespec next = start;
    next.tv_nsec += 1000000;
    if (next.tv_nsec >= 1000000000) {
      next.tv_sec += 1;
      next.tv_nsec -= 1000000000;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    clock_gettime(CLOCK_MONOTONIC, &now);
    wall_ns += (now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec);
  }
  state.counters["frames_per_s"] = wall_ns > 0 ? static_cast<double>(n) * 1e9 / static_cast<double>(wall_ns) : 0;
  state.counters["cpu_pct"] = wall_ns > 0 ? 100.0 * static_cast<double>(cpu_ns) / static_cast<double>(wall_ns) : 0;
}
BENCHMARK(BM_CaptureDecodePaced)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();

// Cost of one interface counter read by each kernel source, and the achieved pace
// and CPU share of a 1000 us paced capture. Targets: a read under 10 us, a 1 kHz
// poll under 3 % of one core. Measures the loopback of the namespace it runs in
// (run it with `ip netns exec` in a lab namespace for a veth), or the interface
// named by TEQO_BENCH_IFINDEX.
#include "lineest/analysis/interface_counters.h"
#include "lineest/analysis/paced_poll.h"
#include "lineest/probes/paced_capture.h"
#include "lineest/os/if_counters.h"
#include "lineest/os/interfaces.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

namespace {

int bench_ifindex() {
  if (const char* v = std::getenv("TEQO_BENCH_IFINDEX")) return std::atoi(v);
  return 1;
}

std::string name_of(int index) {
  lineest::os::LinkInfo l;
  return lineest::os::read_link(index, l) == 0 ? l.name : std::string();
}

void read_with(benchmark::State& state, lineest::os::CounterSource source) {
  const int idx = bench_ifindex();
  int err = 0;
  auto reader = lineest::os::LinkCounterReader::open(idx, source, &err, name_of(idx));
  if (!reader) {
    state.SkipWithError("cannot open the counter source");
    return;
  }
  lineest::os::LinkCounters c;
  for (auto _ : state) {
    if (reader->read(c) != 0) {
      state.SkipWithError("read failed");
      return;
    }
    benchmark::DoNotOptimize(c);
  }
}

void BM_Read_RtmGetstats(benchmark::State& s) { read_with(s, lineest::os::CounterSource::rtm_getstats); }
void BM_Read_RtmGetlink(benchmark::State& s) { read_with(s, lineest::os::CounterSource::rtm_getlink); }
void BM_Read_SysfsPread(benchmark::State& s) { read_with(s, lineest::os::CounterSource::sysfs_pread); }

// read_if_counters opens a socket per call (it follows whatever namespace the
// calling thread is in at that moment).
void BM_ReadIfCounters_OneShot(benchmark::State& state) {
  const auto idx = static_cast<std::uint32_t>(bench_ifindex());
  for (auto _ : state) {
    const lineest::IfCounters c = lineest::read_if_counters(idx);
    if (!c.ok) {
      state.SkipWithError("read failed");
      return;
    }
    benchmark::DoNotOptimize(c);
  }
}

double thread_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One 1 s capture at 1000 us per iteration; reports the median gap and the CPU
// share of one core the capture used.
void BM_PacedPoll_1000us(benchmark::State& state) {
  const auto idx = static_cast<std::uint32_t>(bench_ifindex());
  double gap = 0, cpu = 0, wall = 0;
  for (auto _ : state) {
    const double c0 = thread_cpu_s();
    const auto t0 = std::chrono::steady_clock::now();
    const lineest::PacedPoll p = lineest::paced_counter_poll(idx, 1.0, 1000);
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += thread_cpu_s() - c0;
    gap = p.median_gap_us;
    state.SetLabel(lineest::poll_pace_text(p.timer, p.period_us, p.median_gap_us));
  }
  state.counters["median_gap_us"] = gap;
  state.counters["cpu_pct_of_core"] = wall > 0 ? 100.0 * cpu / wall : 0;
}

}  // namespace

BENCHMARK(BM_Read_RtmGetstats);
BENCHMARK(BM_Read_RtmGetlink);
BENCHMARK(BM_Read_SysfsPread);
BENCHMARK(BM_ReadIfCounters_OneShot);
BENCHMARK(BM_PacedPoll_1000us)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();

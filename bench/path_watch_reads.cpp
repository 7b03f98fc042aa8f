// Cost of the path watch's look at the path, which the main loop takes every
// 0.1 s pass and a capture every 0.2 s: the measured link's state, the default
// route (read as it is, no ARP), the TCP table of both families with each
// socket's tcp_info, and the watch's own bookkeeping. Target: well under a
// millisecond for the attachment part (under 1 % of a core at ten looks a
// second), a few milliseconds for the socket dump (which the estimator takes
// only while a transfer may be stalling), and never a wait. Reads the namespace
// it runs in (run it with `lab.sh exec client` for the lab's client), on the
// interface TEQO_BENCH_IFINDEX (default: the default route's).
#include "lineest/netenv/path_watch.h"
#include "lineest/netenv/attachment_watch.h"
#include "lineest/os/interfaces.h"
#include "lineest/os/sock_diag.h"
#include "lineest/store/line_identity.h"

#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

std::uint32_t bench_ifindex() {
  if (const char* v = std::getenv("TEQO_BENCH_IFINDEX")) return static_cast<std::uint32_t>(std::atoi(v));
  const lineest::LineIdentity id = lineest::identify_route(0);
  return id.ifindex > 0 ? id.ifindex : 1;
}

bool link_carries(std::uint32_t ifindex) {
  lineest::os::LinkInfo info;
  return lineest::os::read_link_netlink(static_cast<int>(ifindex), info) == 0 && info.up &&
         lineest::operstate_carries(info.operstate);
}

void BM_LinkState(benchmark::State& state) {
  const std::uint32_t idx = bench_ifindex();
  for (auto _ : state) benchmark::DoNotOptimize(link_carries(idx));
}

void BM_DefaultRoute(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(lineest::identify_route(0));
}

// The TCP table of both families with tcp_info, as watch_path dumps it.
std::vector<lineest::os::TcpSocketRow> socket_rows() {
  std::vector<lineest::os::TcpSocketRow> rows;
  for (const int family : {AF_INET, AF_INET6}) {
    auto r = lineest::os::dump_tcp_sockets(family, lineest::os::kTcpOpenedMask, nullptr,
                                           lineest::os::TcpDumpInfo::progress);
    rows.insert(rows.end(), r.value.begin(), r.value.end());
  }
  return rows;
}

void BM_TcpSockets(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(socket_rows());
}

// One whole look, as RealEstimator::watch_path takes it.
void BM_OneLook(benchmark::State& state) {
  const std::uint32_t idx = bench_ifindex();
  const lineest::LineIdentity measured = lineest::identify_route(0);
  lineest::PathWatch watch;
  std::int64_t t_us = 0;
  for (auto _ : state) {
    t_us += 100'000;
    const bool carries = link_carries(idx);
    const lineest::LineIdentity now = carries ? lineest::identify_route(0) : measured;
    watch.see_attachment(t_us, lineest::attachment_cut(measured, now, carries, false));
    watch.see_sockets(t_us, socket_rows());
  }
  benchmark::DoNotOptimize(watch.disturbance(0, t_us));
}

}  // namespace

BENCHMARK(BM_LinkState);
BENCHMARK(BM_DefaultRoute);
BENCHMARK(BM_TcpSockets);
BENCHMARK(BM_OneLook);
BENCHMARK_MAIN();

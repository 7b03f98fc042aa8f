// Cost to the capture thread of telling our own UDP datagrams from others'
// during a UDP port scan from the network: one iteration is one second of
// 1000 datagrams a second, each to a port nobody here listens on, on the
// capture's own clock, with the host holding 0 or 2000 UDP sockets (the
// kernel's tables it reads grow with them). The time per iteration is the
// share of one core: 10 ms per iteration = 1 %. The counter "reads" is how
// often the tables (/proc/net/udp, udp6 and /proc/self/fd) were read in that
// second. Run it in a namespace of its own (scripts/private_net.sh).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "lineest/capture/flow_capture.h"
#include "lineest/capture/own_udp_ports.h"

namespace {

using namespace lineest;

constexpr int kScanDatagramsPerSecond = 1000;
constexpr std::uint16_t kFirstScannedPort = 1;       // below the ephemeral range our sockets take
constexpr std::uint16_t kLastScannedPort = 32767;
constexpr int kFdHeadroom = 64;                      // descriptors left for the process itself

// UDP sockets bound to loopback, as other programs of the host hold them.
class HeldSockets {
 public:
  explicit HeldSockets(int wanted) {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
      lim.rlim_cur = lim.rlim_max;
      setrlimit(RLIMIT_NOFILE, &lim);
    }
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
      wanted = std::min<int>(wanted, static_cast<int>(lim.rlim_cur) - kFdHeadroom);
    for (int i = 0; i < wanted; ++i) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        break;
      }
      fds_.push_back(fd);
    }
  }
  ~HeldSockets() {
    for (int fd : fds_) ::close(fd);
  }
  int count() const { return static_cast<int>(fds_.size()); }

 private:
  std::vector<int> fds_;
};

void BM_PortScanSecond(benchmark::State& state) {
  const HeldSockets held(static_cast<int>(state.range(0)));
  std::int64_t now = kCaptureTicksPerSecond;  // the capture clock, in its ticks
  OwnUdpPorts ports(read_udp_port_snapshot, [&] { return now; }, kCaptureTicksPerSecond);
  const std::int64_t step = kCaptureTicksPerSecond / kScanDatagramsPerSecond;
  std::uint16_t port = kFirstScannedPort;
  int reads = 0;
  for (auto _ : state) {
    const int before = ports.reads();
    for (int i = 0; i < kScanDatagramsPerSecond; ++i) {
      now += step;
      benchmark::DoNotOptimize(ports.is_own(port, false, now));
      port = port == kLastScannedPort ? kFirstScannedPort : static_cast<std::uint16_t>(port + 1);
    }
    reads += ports.reads() - before;
  }
  state.counters["sockets"] = held.count();
  state.counters["reads"] = benchmark::Counter(reads, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PortScanSecond)->Arg(0)->Arg(2000)->Unit(benchmark::kMillisecond);

// The same second without a scan: our own datagrams, on a port our last read listed.
void BM_OwnTrafficSecond(benchmark::State& state) {
  const HeldSockets held(static_cast<int>(state.range(0)));
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    state.SkipWithError("no socket of our own");
    return;
  }
  const std::uint16_t own_port = ntohs(a.sin_port);
  std::int64_t now = kCaptureTicksPerSecond;
  OwnUdpPorts ports(read_udp_port_snapshot, [&] { return now; }, kCaptureTicksPerSecond);
  const std::int64_t step = kCaptureTicksPerSecond / kScanDatagramsPerSecond;
  int reads = 0;
  for (auto _ : state) {
    const int before = ports.reads();
    for (int i = 0; i < kScanDatagramsPerSecond; ++i) {
      now += step;
      benchmark::DoNotOptimize(ports.is_own(own_port, false, now));
    }
    reads += ports.reads() - before;
  }
  ::close(fd);
  state.counters["sockets"] = held.count();
  state.counters["reads"] = benchmark::Counter(reads, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_OwnTrafficSecond)->Arg(0)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

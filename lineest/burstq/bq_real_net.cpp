#include "lineest/burstq/bq_real_net.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "lineest/base/thread_body.h"
#include "lineest/base/cancel.h"
#include "lineest/os/burst_sockets.h"
#include "lineest/os/clock.h"
#include "lineest/os/if_counters.h"

namespace lineest {
namespace {

constexpr std::size_t kBurstTeCapacity = 65536;  // answers one burst back end records at most
constexpr std::size_t kKneeTeCapacity = 131072;  // answers one knee run records at most
constexpr std::int64_t kSamplerPeriodNs = 200000;  // octet sampler: 5 kHz at about 4 us a read
constexpr int kTePollMs = 5;                     // the answer reader re-checks its stop flag this often
constexpr int kBodyRoomWaitMs = 20;              // a body send waits this long for buffer room
constexpr double kReadyWaitS = 2.0;              // the threads' first read, at most
constexpr double kBottleneckFactor = 1.25;       // the host's link must outrun the line by this much
constexpr std::uint16_t kMarkerPort = 33434;
constexpr std::uint16_t kFloodPort = 40000;
constexpr double kNsPerMs = 1e6;

double mono_ms() { return static_cast<double>(os::monotonic_ns()) / kNsPerMs; }

// What both burst back ends share: the paced sends, the reader of the
// Time-Exceeded answers on its own thread and the interface's octet counters.
class SocketNetBase : public BqkNet {
 public:
  SocketNetBase(os::BurstSockets& sockets, int if_index, std::size_t te_capacity, bool realtime_reader)
      : sockets_(sockets), if_index_(if_index), te_times_(te_capacity), realtime_reader_(realtime_reader) {
    poller_ = std::thread([this] { run_thread_body("burst answer reader", {}, [this] { poll_answers(); }); });
    const double until = mono_ms() + kReadyWaitS * 1000;
    while (!poller_ready_.load() && mono_ms() < until) std::this_thread::yield();
  }
  ~SocketNetBase() override { stop_poller(); }

  double now_ms() override { return mono_ms(); }
  bool send(std::int64_t /*seq*/, std::int32_t kind, double& t_send_ms, double& t_done_ms) override {
    t_done_ms = -1;
    t_send_ms = now_ms();
    const bool ok = bqk_is_body_kind(kind) ? sockets_.send_body(kBodyRoomWaitMs) : sockets_.send_marker();
    if (!ok) return false;
    t_done_ms = now_ms();
    return true;
  }
  void poll_completions(std::uint32_t /*timeout_ms*/, std::vector<BqkCompletion>& /*out*/) override {}
  std::uint64_t te_count() override { return te_count_.load(std::memory_order_acquire); }
  double te_time_ms(std::uint64_t i) override { return te_times_[static_cast<std::size_t>(i)]; }
  bool octets(std::uint64_t& out_octets, std::uint64_t& in_octets) override {
    if (if_index_ <= 0) return false;
    os::LinkCounters c;
    if (os::read_link_counters(if_index_, c) != 0) return false;
    out_octets = c.tx_bytes;
    in_octets = c.rx_bytes;
    return true;
  }
  double link_bytes_per_s() override { return os::link_speed_Bps(if_index_); }
  bool cancelled() override { return cancel_requested(); }
  void on_body_start(double /*t_ms*/) override {}
  void on_body_end() override {}
  bool poller_realtime() const { return poller_realtime_.load(); }

 protected:
  // Derived back ends stop the reader before their own members go.
  void stop_poller() {
    poller_stop_.store(true);
    if (poller_.joinable()) poller_.join();
  }
  int if_index() const { return if_index_; }

 private:
  void poll_answers() {
    os::ThreadPolicy saved;
    if (realtime_reader_) poller_realtime_.store(os::raise_thread_realtime(&saved) == 0);
    std::vector<std::int64_t> got;
    poller_ready_.store(true);
    while (!poller_stop_.load(std::memory_order_relaxed)) {
      got.clear();
      sockets_.take_time_exceeded(kTePollMs, got);
      std::uint64_t n = te_count_.load(std::memory_order_relaxed);
      for (std::int64_t ns : got) {
        if (n >= te_times_.size()) break;
        te_times_[static_cast<std::size_t>(n++)] = static_cast<double>(ns) / kNsPerMs;
      }
      te_count_.store(n, std::memory_order_release);
    }
  }

  os::BurstSockets& sockets_;
  int if_index_;
  std::vector<double> te_times_;
  bool realtime_reader_;
  std::atomic<std::uint64_t> te_count_{0};
  std::atomic<bool> poller_stop_{false}, poller_ready_{false}, poller_realtime_{false};
  std::thread poller_;
};

// The burst-tail series' back end: sockets lent by the series; a sampler thread
// reads the interface's sent octets at 5 kHz while a burst runs.
class BqBurstRealNet final : public SocketNetBase {
 public:
  BqBurstRealNet(os::BurstSockets& sockets, int if_index, std::size_t slot_count)
      : SocketNetBase(sockets, if_index, kBurstTeCapacity, false), slot_count_(slot_count) {
    samples_.reserve(8192);
    sampler_ = std::thread([this] { run_thread_body("burst octet sampler", {}, [this] { sample_octets(); }); });
    const double until = mono_ms() + kReadyWaitS * 1000;
    while (!sampler_ready_.load() && mono_ms() < until) std::this_thread::yield();
  }
  ~BqBurstRealNet() override {
    stop_sampler();
    stop_poller();
  }

  bool send(std::int64_t seq, std::int32_t kind, double& t_send_ms, double& t_done_ms) override {
    t_done_ms = -1;
    if (seq < 0 || static_cast<std::size_t>(seq) >= slot_count_) return false;
    return SocketNetBase::send(seq, kind, t_send_ms, t_done_ms);
  }
  void wait_until(double t_ms) override {
    while (now_ms() < t_ms && !cancel_requested()) std::this_thread::yield();
  }
  double wall_ms() override { return now_ms(); }
  bool octet_samples(std::vector<OctetSample>& out) override {
    stop_sampler();
    out = samples_;
    return true;
  }

 private:
  void stop_sampler() {
    sampler_stop_.store(true);
    if (sampler_.joinable()) sampler_.join();
  }
  void sample_octets() {
    std::optional<os::LinkCounterReader> reader;
    if (if_index() > 0) reader = os::LinkCounterReader::open(if_index());
    std::int64_t next = os::monotonic_ns();
    while (!sampler_stop_.load(std::memory_order_relaxed)) {
      if (!reader) break;
      os::LinkCounters c;
      if (reader->read(c) == 0) {
        const double t = now_ms();
        if (samples_.empty() || samples_.back().out_octets != c.tx_bytes) samples_.push_back({t, c.tx_bytes});
        sampler_ready_.store(true);
      }
      next += kSamplerPeriodNs;
      const std::int64_t now = os::monotonic_ns();
      if (next < now) next = now;
      os::sleep_until_monotonic_ns(next);
    }
  }

  std::size_t slot_count_;
  std::vector<OctetSample> samples_;
  std::atomic<bool> sampler_stop_{false}, sampler_ready_{false};
  std::thread sampler_;
};

class LiveSeriesIo final : public BqSeriesIo {
 public:
  LiveSeriesIo(os::BurstSockets& sockets, os::HopProbeSocket& probe, int if_index)
      : sockets_(sockets), probe_(probe), if_index_(if_index) {}
  double now_s() override { return mono_ms() / 1000; }
  double hop_rtt_ms(double timeout_s) override { return probe_.rtt_ms(timeout_s, &cancel_requested); }
  double out_octets() override {
    if (if_index_ <= 0) return -1;
    os::LinkCounters c;
    if (os::read_link_counters(if_index_, c) != 0) return -1;
    return static_cast<double>(c.tx_bytes);
  }
  void sleep_ms(double ms) override {
    os::sleep_until_monotonic_ns(os::monotonic_ns() + static_cast<std::int64_t>(ms) * 1000000);
  }
  bool cancelled() override { return cancel_requested(); }
  BurstRun run_bursts(const BurstPlan& plan, BurstDetail* detail) override {
    BqBurstRealNet net(sockets_, if_index_, static_cast<std::size_t>(std::max(plan.packets, 0)) + 16384);
    return run_burst_schedule(net, plan, detail);
  }

 private:
  os::BurstSockets& sockets_;
  os::HopProbeSocket& probe_;
  int if_index_;
};

// The radio knee's back end: it owns its sockets; its answer reader runs under
// SCHED_FIFO when the process may (it blocks in poll(), so it never spins).
struct OwnedSockets {
  os::BurstSockets owned;
};

class BqkRealNet final : private OwnedSockets, public SocketNetBase {
 public:
  explicit BqkRealNet(os::BurstSockets sockets, int if_index)
      : OwnedSockets{std::move(sockets)}, SocketNetBase(owned, if_index, kKneeTeCapacity, true) {}
  ~BqkRealNet() override { stop_poller(); }

  // Sleeps while more than 3 ms remain, then reads the clock in a tight loop.
  void wait_until(double t_ms) override {
    constexpr double kSpinMs = 3, kWakeEarlyMs = 2;
    for (double now = now_ms(); now < t_ms && !cancel_requested(); now = now_ms()) {
      if (t_ms - now > kSpinMs) {
        os::sleep_until_monotonic_ns(os::monotonic_ns() + static_cast<std::int64_t>((t_ms - now - kWakeEarlyMs) * kNsPerMs));
      }
    }
  }
  double wall_ms() override { return static_cast<double>(os::realtime_ns()) / kNsPerMs; }
  bool octet_samples(std::vector<OctetSample>& /*out*/) override { return false; }
};

}  // namespace

BurstTailResult run_burst_tail(const BurstTailRequest& request) {
  BurstTailResult result;
  const double start = mono_ms() / 1000;
  if (request.if_index <= 0) {
    result.outcome = "no_interface";
    return result;
  }
  const double link = os::link_speed_Bps(request.if_index);
  if (request.line_rate > 0 && link > 0 && link < kBottleneckFactor * request.line_rate) {
    result.outcome = "local_bottleneck";
    return result;
  }
  os::BurstSocketSetup setup;
  std::uint32_t bind_be = 0;
  if (!os::parse_ipv4(request.host, setup.marker_be) || !os::parse_ipv4(request.flood_host, setup.flood_be) ||
      (!request.local_bind.empty() && !os::parse_ipv4(request.local_bind, bind_be))) {
    result.outcome = "socket";
    result.elapsed_s = mono_ms() / 1000 - start;
    return result;
  }
  setup.marker_port = kMarkerPort;
  setup.flood_port = kFloodPort;
  setup.hop_ttl = request.hop_ttl;
  setup.bind_be = bind_be;
  setup.ifindex = request.if_index;
  std::optional<os::BurstSockets> sockets = os::BurstSockets::open(setup, nullptr, nullptr);
  std::optional<os::HopProbeSocket> probe =
      os::HopProbeSocket::open(setup.marker_be, kMarkerPort, request.hop_ttl, bind_be, request.if_index, nullptr);
  if (!sockets || !probe) {
    result.outcome = "socket";
    result.elapsed_s = mono_ms() / 1000 - start;
    return result;
  }
  {
    LiveSeriesIo io(*sockets, *probe, request.if_index);
    burst_tail_series(io, request, result);
  }
  sockets.reset();
  probe.reset();
  result.elapsed_s = mono_ms() / 1000 - start;
  return result;
}

}  // namespace lineest

namespace lineest {

BqkResult run_radio_knee(const BqkRequest& request, BqkTrace* trace) {
  const BqkConfig config = bqk_config(request);
  BqkResult r;
  const auto refuse = [&r, trace](const char* word) {
    r.why = r.stop = r.refusal = word;
    if (trace) {
      trace->results.emplace_back("stop", word);
      trace->results.emplace_back("refusal", word);
    }
    return r;
  };
  if (!(config.c_use > 0)) return refuse("no_c_use");
  if (request.if_index <= 0) return refuse("no_interface");
  os::BurstSocketSetup setup;
  std::uint32_t bind_be = 0;
  if (!os::parse_ipv4(request.host, setup.marker_be) || !os::parse_ipv4(request.flood_host, setup.flood_be) ||
      (!request.flood_bind.empty() && !os::parse_ipv4(request.flood_bind, bind_be))) {
    return refuse("socket");
  }
  setup.marker_port = static_cast<std::uint16_t>(request.marker_port);
  setup.flood_port = static_cast<std::uint16_t>(request.flood_port);
  setup.hop_ttl = request.hop_ttl;
  setup.bind_be = bind_be;
  setup.ifindex = request.if_index;
  std::optional<os::BurstSockets> sockets = os::BurstSockets::open(setup, nullptr, nullptr);
  if (!sockets) {
    if (trace) trace->results.emplace_back("socket_error", "the burst sockets could not be opened");
    return refuse("socket");
  }
  if (trace) {
    trace->params.emplace_back("serve", "k2");
    trace->params.emplace_back("dry", "0");
    trace->params.emplace_back("ifx", std::to_string(request.if_index));
    trace->params.emplace_back("ttl", std::to_string(request.hop_ttl));
    trace->params.emplace_back("host", request.host);
    trace->params.emplace_back("flood_bind", request.flood_bind);
  }
  BqkRealNet net(std::move(*sockets), request.if_index);
  os::ThreadPolicy saved;
  const bool raised = os::raise_thread_realtime(&saved) == 0;
  struct Restore {
    bool raised;
    os::ThreadPolicy saved;
    ~Restore() {
      if (raised) os::restore_thread_policy(saved);
    }
  } restore{raised, saved};
  r = bqk_run(net, config, trace);
  r.realtime_priority = raised && net.poller_realtime();
  return r;
}

}  // namespace lineest

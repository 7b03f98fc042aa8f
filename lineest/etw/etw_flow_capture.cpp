/*
 * Holds one flow capture's state behind static functions that take the capture's handle, and hands
 * out what was collected through drains. Three mutexes split that state: one for status and flow
 * events, one for the byte table with the ICMP witness, one for the settings; the UDP batches sit
 * outside all three. start_replay marks the capture running, the drains take data out, and stop
 * clears it so that a later start_replay is accepted again. status is the one function that holds
 * two of these locks at once, status before table, and new code has to keep that order.
 */
#include "lineest/etw/etw_flow_capture.h"

#include <time.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

namespace lineest {
namespace {

constexpr std::int64_t kTableCapacity = 8192;
constexpr const char* kDefaultSessionName = "TeqoLedrix-EtwFlow";

}  // namespace

// Adds tv_nsec unscaled to the scaled seconds, so the sum holds only while one capture tick is one
// nanosecond: 2 s and 5 ns give 2000000005. CLOCK_MONOTONIC keeps intervals intact when the wall
// clock is set.
std::int64_t capture_clock_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * kCaptureTicksPerSecond + ts.tv_nsec;
}

const char* etw_capture_state_name(EtwCaptureState state) {
  switch (state) {
    case EtwCaptureState::idle: return "idle";
    case EtwCaptureState::starting: return "starting";
    case EtwCaptureState::seeded: return "seeded";
    case EtwCaptureState::unseeded: return "unseeded";
    case EtwCaptureState::degraded: return "degraded";
    case EtwCaptureState::failed: return "failed";
  }
  // Reached only by a value outside the listed enumerators. With no default case in the switch, a
  // compiler can warn when a new state lacks a name.
  return "idle";
}

struct EtwFlowCapture::Impl {
  std::string session_name = kDefaultSessionName;
  std::string ifname;
  EtwUsageSink* usage = nullptr;

  // Guards running, stored and flow_events.
  std::mutex status_mutex;
  bool running = false;
  EtwCaptureStatus stored;
  std::deque<EtwFlowEvent> flow_events;

  // Guards the table, the ICMP ring and the ICMP counters, which are cleared and read together.
  std::mutex table_mutex;
  TcbByteTable table{kTableCapacity};
  IcmpWitnessRing icmp_ring;
  IcmpWitnessCounters icmp;

  std::mutex settings_mutex;
  bool extended = false;
  // Switches between 4 and 5 through set_rsc_level; stop puts it back to 4.
  int level = 4;

  UdpSampleBatches udp;
  std::atomic<bool> stop_flag{false};
};

EtwFlowCapture::EtwFlowCapture() : impl_(std::make_unique<Impl>()) {}
EtwFlowCapture::~EtwFlowCapture() = default;

EtwFlowCapturePtr EtwFlowCapture::create() { return EtwFlowCapturePtr(new EtwFlowCapture()); }

void EtwFlowCapture::destroy(EtwFlowCapturePtr& capture) {
  if (!capture) return;
  // Stop needs the live handle, so it runs before the reset. The caller's handle is empty
  // afterwards, and a second destroy returns at the null check.
  stop(capture);
  capture.reset();
}

void EtwFlowCapture::attach_usage_recorder(EtwFlowCapturePtr& capture, EtwUsageSink* sink) {
  if (capture) capture->impl_->usage = sink;
}

std::int64_t EtwFlowCapture::qpc_frequency(EtwFlowCapturePtr&) { return kCaptureTicksPerSecond; }

void EtwFlowCapture::set_interface(EtwFlowCapturePtr& capture, const std::string& ifname) {
  if (capture) capture->impl_->ifname = ifname;
}

bool EtwFlowCapture::start(EtwFlowCapturePtr& capture, const std::optional<std::string>& name) {
  if (!capture) return false;
  capture->impl_->session_name = name.value_or(kDefaultSessionName);
  std::lock_guard lock(capture->impl_->status_mutex);
  capture->impl_->stored.state = EtwCaptureState::failed;
  capture->impl_->stored.failed_step = "start";
  return false;
}

bool EtwFlowCapture::start_replay(EtwFlowCapturePtr& capture) {
  if (!capture) return false;
  std::lock_guard lock(capture->impl_->status_mutex);
  // A second start while running is refused and leaves the stored state as it was; stop has to
  // come in between.
  if (capture->impl_->running) return false;
  capture->impl_->running = true;
  capture->impl_->stored.state = EtwCaptureState::starting;
  return true;
}

void EtwFlowCapture::stop(EtwFlowCapturePtr& capture) {
  if (!capture) return;
  Impl& m = *capture->impl_;
  m.stop_flag = true;
  {
    // Each lock is released before the next is taken, so stop cannot deadlock with status, which
    // nests two of them. A reader in between may see some parts cleared and others not yet.
    std::lock_guard lock(m.settings_mutex);
    m.extended = false;
    m.level = 4;
  }
  {
    std::lock_guard lock(m.table_mutex);
    m.table.clear();
    m.icmp_ring.clear();
    m.icmp = {};
  }
  m.udp.clear();
  {
    std::lock_guard lock(m.status_mutex);
    m.flow_events.clear();
    m.stored = EtwCaptureStatus{};
    // Cleared last, so start_replay stays refused until the old table, samples and events are
    // gone.
    m.running = false;
  }
  m.stop_flag = false;
}

EtwCaptureStatus EtwFlowCapture::status(EtwFlowCapturePtr& capture) {
  if (!capture) return {};
  Impl& m = *capture->impl_;
  std::lock_guard lock(m.status_mutex);
  // The live counters go into this copy only; the stored status keeps its own values.
  EtwCaptureStatus s = m.stored;
  {
    std::lock_guard table_lock(m.table_mutex);
    s.table_refusals = m.table.refusals();
    s.seq_no_regressions = m.table.seq_no_regressions();
    s.time_regressions = m.table.time_regressions();
  }
  s.udp_sample_drops = m.udp.drops();
  s.udp_batch_peak_bytes = m.udp.peak_bytes();
  return s;
}

bool EtwFlowCapture::set_extended_keywords(EtwFlowCapturePtr& capture, bool on) {
  if (!capture) return false;
  std::lock_guard lock(capture->impl_->settings_mutex);
  capture->impl_->extended = on;
  return true;
}

bool EtwFlowCapture::set_rsc_level(EtwFlowCapturePtr& capture, bool on) {
  if (!capture) return false;
  std::lock_guard lock(capture->impl_->settings_mutex);
  capture->impl_->level = on ? 5 : 4;
  return true;
}

std::uint64_t EtwFlowCapture::keyword_mask(EtwFlowCapturePtr& capture, bool extended) {
  if (!capture) return 0;
  // The extended mask is the plain one plus the bits 0x300000000. The argument decides, not the
  // flag that set_extended_keywords stores.
  return extended ? 0x1700000000ULL : 0x1400000000ULL;
}

ByteDrainTotals EtwFlowCapture::drain_byte_entries(EtwFlowCapturePtr& capture,
                                                    const std::function<void(const EtwByteEntry&)>& callback) {
  if (!capture) return {};
  Impl& m = *capture->impl_;
  std::lock_guard lock(m.table_mutex);
  // The callback runs with table_mutex held, so it must not call status, stop or the ICMP
  // functions on this capture: the mutex is not recursive.
  m.table.for_each_active(callback);
  // The sums are read before rebase and under the same lock as the entries, so both describe the
  // same interval.
  ByteDrainTotals t{m.table.sum_rcv_nxt(), m.table.sum_snd_una(), m.table.sum_snd_max(), m.table.sum_seq_no()};
  m.table.rebase();
  return t;
}

std::uint32_t EtwFlowCapture::drain_flow_events(EtwFlowCapturePtr& capture,
                                                const std::function<void(const EtwFlowEvent&)>& callback,
                                                std::uint32_t limit) {
  if (!capture || !callback) return 0;
  Impl& m = *capture->impl_;
  std::deque<EtwFlowEvent> local;
  {
    std::lock_guard lock(m.status_mutex);
    // Takes the oldest events first and leaves the rest queued: with 10 waiting and a limit of 4,
    // this call delivers 4 and 6 remain.
    while (!m.flow_events.empty() && local.size() < limit) {
      local.push_back(std::move(m.flow_events.front()));
      m.flow_events.pop_front();
    }
  }
  // Runs after the lock is released, so the callback may call back into the capture and a slow one
  // does not block status.
  for (const EtwFlowEvent& e : local) callback(e);
  return static_cast<std::uint32_t>(local.size());
}

std::uint32_t EtwFlowCapture::drain_udp_samples(EtwFlowCapturePtr& capture,
                                                const std::function<void(const EtwUdpSample&)>& callback) {
  if (!capture || !callback) return 0;
  std::vector<EtwUdpSample> local;
  capture->impl_->udp.take(local);
  for (const EtwUdpSample& s : local) callback(s);
  return static_cast<std::uint32_t>(local.size());
}

void EtwFlowCapture::reset_icmp_witness(EtwFlowCapturePtr& capture) {
  if (!capture) return;
  std::lock_guard lock(capture->impl_->table_mutex);
  capture->impl_->icmp_ring.clear();
  capture->impl_->icmp = {};
}

std::uint32_t EtwFlowCapture::drain_icmp_ring(EtwFlowCapturePtr& capture) {
  if (!capture) return 0;
  std::lock_guard lock(capture->impl_->table_mutex);
  // The entries are popped without a destination and added to the discarded counter, whereas
  // reset_icmp_witness zeroes the counters too.
  const int n = capture->impl_->icmp_ring.pop(nullptr, kIcmpRingSize);
  capture->impl_->icmp.discarded += static_cast<std::uint64_t>(n);
  return static_cast<std::uint32_t>(n);
}

IcmpWitnessCounters EtwFlowCapture::icmp_counters(EtwFlowCapturePtr& capture, int* ring_fill) {
  if (!capture) return {};
  std::lock_guard lock(capture->impl_->table_mutex);
  // Read under the same lock as the counters, so fill and counters match. With a null capture
  // ring_fill stays unwritten.
  if (ring_fill) *ring_fill = capture->impl_->icmp_ring.count();
  return capture->impl_->icmp;
}

void EtwFlowCapture::on_frame(EtwFlowCapturePtr&, const CapturedFrame&) {}

}  // namespace lineest

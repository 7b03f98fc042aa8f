/*
 * Collects timed events from producer threads, puts them back into time order and writes one
 * compressed dump around a stretch of activity. The feed methods only append to one of three
 * lanes; drain_lanes empties these into a heap, and on_event replays what is old enough through
 * the states armed, recording and done. While armed, events wait in a bounded pre-roll, which
 * start_episode writes out first; finish_episode then builds the header, joins it to the body and
 * stores the file. The lock mutex_ guards this whole replay side and is taken before the lane,
 * provider and thread locks. The capture thread must be joined without mutex_ held, since each
 * pass needs it.
 */
#include "lineest/usage/usage_recorder.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "lineest/base/thread_body.h"
#include "lineest/netenv/os_facts.h"
#include "lineest/os/fs.h"
#include "lineest/os/thread_priority.h"
#include "lineest/store/files.h"

namespace lineest {
namespace {
constexpr std::uint64_t kLaneLimit = 32768;       // events between two drains (50 ms)
constexpr std::uint64_t kFlowLaneLimit = 4096;
// Bounds the pre-roll by count as well as by age, so a busy line cannot grow it without limit
// inside the time window.
constexpr std::size_t kPrerollMax = 131072;
constexpr std::int64_t kSettle_us = 3000000;      // lanes arrive with different delays
constexpr auto kCapturePeriod = std::chrono::milliseconds(50);
constexpr std::uint64_t kSizeReserveMax = 1048576;  // room kept below max_bytes for the header
constexpr std::uint64_t kRawPerGz = 8;            // text cap: eight times the compressed cap
constexpr std::uint64_t kGzSlack = 2048;          // compressor output not yet emitted
constexpr int kBackgroundNice = 5;                // below the estimator's threads
constexpr const char* kVersion = "0.9";
constexpr int kBuild = 2112;
constexpr const char* kAppText = "v0.9 build 2112";
constexpr int kFormat = 1;
constexpr std::int64_t kMonotonicHz = 1000000000;  // the clock counts nanoseconds
constexpr const char* kOutboxName = "usage_dump_outbox";
constexpr std::array<const char*, 3> kLaneNames = {"est", "etw", "flow"};
constexpr std::size_t kFlowRegistryMax = 16384;
constexpr std::size_t kSeqBaselinesMax = 16384;
constexpr std::uint64_t kFnvStart = 0x14650fb0739d0383ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
constexpr std::uint32_t kHalfSeqSpace = 0x80000000u;  // a forward move of a sequence number is below 2^31

// Drops the fraction toward zero rather than rounding: 0.5 s gives 500000, and anything below one
// microsecond gives 0.
std::int64_t truncate_us(double seconds) { return static_cast<std::int64_t>(seconds * 1e6); }

const char* gap_why(std::uint64_t code) {
  switch (code) {
    case 1: return "stall";
    case 2: return "counter_reset";
    case 3: return "read_fail";
    default: return "unknown";
  }
}
}  // namespace

// The tag goes into a file name, so a version with other characters, more than 16 of them, or an
// outer or double dot is left out whole. "0.9", 2112 and 1 give v0.9b2112f1; "0.9-rc" would give
// b2112f1.
std::string dump_build_tag(const std::string& version, int build, int fmt) {
  bool plain = !version.empty() && version.size() <= 16 && version.front() != '.' && version.back() != '.' &&
               version.find("..") == std::string::npos;
  for (char c : version) plain = plain && ((c >= '0' && c <= '9') || c == '.');
  return (plain ? "v" + version : std::string()) + "b" + std::to_string(build) + "f" + std::to_string(fmt);
}

// Milliseconds are cut off, so 0 and 999 both give 19700101T000000Z. Two dumps within one second
// therefore share a stamp, which is why write_dump_file looks for a free name.
std::string utc_stamp(std::int64_t unix_ms) {
  const std::time_t t = static_cast<std::time_t>(unix_ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

nlohmann::json dump_basis_json() {
  return {
      {"c", "interface counter deltas per fine poll (/sys/class/net statistics): rx/tx octets (L2 frame octets) and rx/tx packets; on a GRO seat rx packets are post-merge units, on a TSO seat tx packets are pre-split buffers"},
      {"n", "64-bit running totals of the same octet counters (watch-loop cadence + capture ends)"},
      {"p", "dp-RTT: UDP TTL-N Time-Exceeded or first-hop echo, us; busy = sampled under load"},
      {"t", "per-connection RcvNxt / SndUna / SndMax byte deltas"},
      {"u", "UDP payload bytes (s sent / r received) and datagram counts"},
      {"f", "flow start/update; local address mapped per dump, cls from the flow table"},
      {"gaps", "no c records while a burst capture runs (m cap_span) or across a poll stall (m gap)"},
      {"seat_change", "m seat_change = the line or adapter changed: n totals restart from 0, c counts the new adapter, and the header records describe the seat after the last one"},
      {"header_d6", "MACs in @live/@store/@deepcal/@evidence are <oui>#n (local#n if locally administered), local IPs use the same per-dump map as f records"},
  };
}

// The integers are fed in by shifts, lowest byte first, so the key does not depend on the host's
// byte order. A null address gives the same key as an all-zero address of that family.
std::uint64_t flow_key_hash(std::uint32_t id, std::uint16_t port, bool ipv6, const std::uint8_t* addr) {
  std::uint64_t h = kFnvStart;
  auto mix = [&h](std::uint8_t b) { h = (h ^ b) * kFnvPrime; };
  for (int i = 0; i < 4; ++i) mix(static_cast<std::uint8_t>(id >> (8 * i)));
  for (int i = 0; i < 2; ++i) mix(static_cast<std::uint8_t>(port >> (8 * i)));
  mix(ipv6 ? 6 : 4);
  const int n = ipv6 ? 16 : 4;
  for (int i = 0; i < n; ++i) mix(addr ? addr[i] : 0);
  return h == 0 ? 1 : h;
}

// The product is formed in 128 bits because ticks * 1000000 leaves the 64-bit range at about
// 9.2e12 ticks, under 11 days at 10 MHz. For example, 25 ticks at 10 MHz give 2. A rate of zero or
// less yields 0 instead of a division by zero.
std::int64_t ticks_to_us(std::int64_t ticks, std::int64_t hz) {
  if (hz <= 0) return 0;
  return static_cast<std::int64_t>(static_cast<__int128>(ticks) * 1000000 / hz);
}

UsageRecorder::UsageRecorder(Clock* clock) : clock_(clock) {}

// The thread works on this object's members, so it has to be joined before they are destroyed. A
// std::thread that is still joinable when destroyed would also terminate the program.
UsageRecorder::~UsageRecorder() {
  active = false;
  stop_capture_thread();
}

// Takes only the lane's own lock, so a producer never waits for the replay or for a dump being
// written. A full lane refuses the new event and keeps the older ones. With the limit at 0, as
// release_buffers leaves it, nothing is stored and the event only raises the drop count.
void UsageRecorder::push(int lane_index, const RecorderEvent& event, const FlowInfo* flow) {
  Lane& lane = lanes_[static_cast<std::size_t>(lane_index)];
  std::lock_guard lock(lane.mutex);
  if (lane.events.size() >= lane.limit) {
    ++lane.dropped;
    return;
  }
  lane.events.push_back(event);
  if (flow) {
    // The event carries the index of its text record in value4. This holds only while both vectors
    // stay together, so the drain swaps them out under one lock.
    lane.events.back().value4 = lane.flows.size();
    lane.flows.push_back(*flow);
  }
}

void UsageRecorder::record_counters(std::int64_t t, std::uint64_t drx, std::uint64_t drxp, std::uint64_t dtx,
                                    std::uint64_t dtxp) {
  RecorderEvent e;
  e.t_us = t, e.kind = RecorderEventKind::counters, e.value1 = drx, e.value2 = drxp, e.value3 = dtx, e.value4 = dtxp;
  push(0, e);
}

void UsageRecorder::record_totals(std::int64_t t, std::uint64_t rx, std::uint64_t tx) {
  RecorderEvent e;
  e.t_us = t, e.kind = RecorderEventKind::totals, e.value1 = rx, e.value2 = tx;
  push(0, e);
}

void UsageRecorder::record_rtt(std::int64_t t, double rtt_ms, bool busy) {
  RecorderEvent e;
  e.t_us = t, e.kind = RecorderEventKind::rtt;
  // Rounds to whole microseconds, so 12.3456 ms becomes 12346. The step through a signed type
  // keeps a negative value defined, as converting a negative double straight to unsigned is not;
  // write_event casts it back.
  e.value1 = static_cast<std::uint64_t>(static_cast<std::int64_t>(rtt_ms * 1000.0 + 0.5));
  e.value2 = busy ? 1 : 0;
  push(0, e);
}

void UsageRecorder::record_activity(std::int64_t t, std::uint8_t flag) {
  RecorderEvent e;
  e.t_us = t, e.kind = RecorderEventKind::activity, e.value1 = flag;
  push(0, e);
}

void UsageRecorder::record_gap(std::int64_t t, std::uint64_t gap_us, std::uint8_t reason) {
  RecorderEvent e;
  e.t_us = t, e.kind = RecorderEventKind::gap, e.value1 = gap_us, e.value2 = reason;
  push(0, e);
}

void UsageRecorder::record_capture_span(std::int64_t start_us, std::int64_t end_us) {
  RecorderEvent e;
  // The span is stamped with its end and carries its length, so a reader gets the start by
  // subtracting dur_us from the marker's time.
  e.t_us = end_us, e.kind = RecorderEventKind::capture_span;
  e.value1 = static_cast<std::uint64_t>(end_us - start_us);
  push(0, e);
}

void UsageRecorder::record_seat_change(std::int64_t t) {
  RecorderEvent e;
  e.t_us = t, e.kind = RecorderEventKind::seat_change;
  push(0, e);
}

void UsageRecorder::record_etw_tcp(std::int64_t t, std::uint64_t key, std::uint8_t valid, std::uint32_t rcv_nxt,
                                   std::uint32_t snd_una, std::uint32_t snd_max) {
  // A sample without a valid field would yield no delta, so it is refused before it takes up a
  // lane slot. The values travel as raw sequence numbers and become deltas in prepare_event.
  if ((valid & 7u) == 0) return;
  RecorderEvent e;
  e.t_us = t, e.kind = RecorderEventKind::etw_tcp, e.key = key, e.flags = valid & 7u;
  e.value1 = rcv_nxt, e.value2 = snd_una, e.value3 = snd_max;
  push(1, e);
}

void UsageRecorder::record_etw_udp(std::int64_t t, std::uint64_t key, bool send, std::uint64_t bytes,
                                   std::uint32_t msgs, std::uint32_t pid, std::uint16_t local_port,
                                   std::uint16_t remote_port, bool ipv6, const std::uint8_t* addr) {
  RecorderEvent e;
  e.t_us = t, e.kind = RecorderEventKind::etw_udp, e.key = key, e.value1 = bytes, e.value2 = msgs;
  e.pid = pid, e.local_port = local_port, e.remote_port = remote_port;
  // For this kind bit 0 means sent and bit 1 means IPv6. In the flow kinds bit 0 means UDP
  // instead, so the flags can only be read together with the kind.
  e.flags = static_cast<std::uint8_t>((send ? 1 : 0) | (ipv6 ? 2 : 0));
  if (addr) std::copy(addr, addr + (ipv6 ? 16 : 4), e.addr.begin());
  push(1, e);
}

void UsageRecorder::record_tcp_flow(std::int64_t t, std::uint8_t udp, std::uint64_t key, const std::string& local,
                                    const std::string& remote, const std::string& cls, std::uint32_t pid) {
  RecorderEvent e;
  e.t_us = t, e.kind = RecorderEventKind::tcp_flow, e.key = key, e.flags = udp & 1;
  const FlowInfo info{udp, key, local, remote, cls, pid};
  push(2, e, &info);
}

void UsageRecorder::record_flow_end(std::int64_t t, std::uint8_t udp, std::uint64_t key) {
  RecorderEvent e;
  e.t_us = t, e.kind = RecorderEventKind::flow_end, e.key = key, e.flags = udp & 1;
  push(2, e);
}

void UsageRecorder::record_udp_flow(std::int64_t t, std::uint8_t udp, std::uint64_t key, const std::string& cls) {
  RecorderEvent e;
  e.t_us = t, e.kind = RecorderEventKind::udp_flow, e.key = key, e.flags = udp & 1;
  // Only the class text of this record is used by the drain; the empty endpoints and the zero pid
  // never reach the registry.
  const FlowInfo info{udp, key, "", "", cls, 0};
  push(2, e, &info);
}

void UsageRecorder::set_trace(std::function<void(const std::string&)> trace) {
  std::lock_guard lock(provider_mutex_);
  trace_ = std::move(trace);
}

// The sink is copied out and called without the lock, so it may itself call set_trace or
// last_result, which take the same mutex.
void UsageRecorder::trace(const std::string& line) {
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard lock(provider_mutex_);
    sink = trace_;
  }
  if (sink) sink(line);
}

void UsageRecorder::set_snapshot_provider(SnapshotProvider provider) {
  std::lock_guard lock(provider_mutex_);
  provider_ = std::move(provider);
}

void UsageRecorder::set_labels(const nlohmann::json& labels) {
  std::lock_guard lock(provider_mutex_);
  labels_ = labels;
}

DumpResult UsageRecorder::last_result() const {
  std::lock_guard lock(provider_mutex_);
  return last_result_;
}

bool UsageRecorder::arm(const ArmSettings& settings, std::int64_t now_us, double manual_s) {
  if (active) return false;
  // A recording that ended by itself leaves a finished but still joinable thread, and assigning a
  // new one over it would terminate the program. The join comes before mutex_ is taken because the
  // thread needs that lock to finish its pass.
  stop_capture_thread();
  std::lock_guard lock(mutex_);
  release_buffers();
  settings_ = settings;
  state_ = State::armed;
  armed_since_us_ = now_us;
  armed_wall_ms_ = clock_->unix_ms();
  activity_nonzero_ = activity_seen_ = truncated_ = etw_seen_ = false;
  seat_changes_ = preroll_dropped_ = 0;
  quiet_end_us_ = manual_end_us_ = 0;
  {
    std::lock_guard provider_lock(provider_mutex_);
    last_result_ = DumpResult{};
  }
  for (std::size_t i = 0; i < lanes_.size(); ++i) {
    Lane& lane = lanes_[i];
    std::lock_guard lane_lock(lane.mutex);
    lane.events.reserve(kLaneLimit);
    if (i == 2) lane.flows.reserve(kFlowLaneLimit);
    lane.limit = i == 2 ? kFlowLaneLimit : kLaneLimit;
    // The drop counter runs on across recordings and also counts events refused while the lanes
    // were closed. Both marks start at its present value, so only losses from here on are
    // reported.
    lane.seen_dropped = lane.dropped_at_arm = lane.dropped;
  }
  next_seq_ = 0;
  // Part of the size limit is held back for the header: a quarter of it, but at most
  // kSizeReserveMax. With 16000000 the reserve is 1048576, so the body may take 14951424
  // compressed bytes and 119611392 bytes of text. With 1000000 the reserve is 250000 and the body
  // gets 750000.
  const std::uint64_t m = settings_.max_bytes > 0 ? static_cast<std::uint64_t>(settings_.max_bytes) : 0;
  const std::uint64_t r = std::min<std::uint64_t>(m / 4, kSizeReserveMax);
  gz_cap_ = m > r ? m - r : 0;
  raw_cap_ = kRawPerGz * gz_cap_;
  // A manual recording skips the wait for activity and starts at once with an empty pre-roll. A
  // nonzero manual_end_us_ then marks it as manual for the rest of the replay, which ignores quiet
  // periods in that case.
  if (manual_s > 0) {
    start_episode(now_us, "manual");
    manual_end_us_ = now_us + truncate_us(manual_s);
  }
  // Set only once lanes, limits and state are ready, because producers take this flag as leave to
  // push. The thread starts later still; without one, the caller has to run drain_lanes itself.
  active = true;
  if (settings_.capture_thread) {
    {
      std::lock_guard thread_lock(thread_mutex_);
      stop_ = false;
    }
    thread_ = std::thread([this] { capture_thread(); });
  }
  return true;
}

// A recording in progress is given up, not finished: release_buffers discards the body and no file
// is written. The join again has to come before mutex_.
void UsageRecorder::disarm() {
  stop_capture_thread();
  std::lock_guard lock(mutex_);
  active = false;
  state_ = State::idle;
  release_buffers();
}

// The flag is set under the mutex that the waiting thread checks it with, so the wake-up cannot
// slip in between its check and its sleep. A second call finds nothing to join and returns. The
// snapshot provider must not get here when it runs on the capture thread, as a thread cannot join
// itself.
void UsageRecorder::stop_capture_thread() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(thread_mutex_);
    stop_ = true;
  }
  thread_cv_.notify_all();
  thread_.join();
}

void UsageRecorder::capture_thread() {
  clock_->attach_thread();
  os::lower_thread_priority(kBackgroundNice);
  run_thread_body("usage recorder", [this](const std::string& line) { trace(line); }, [this] { capture_loop(); });
}

void UsageRecorder::capture_loop() {
  for (;;) {
    {
      std::unique_lock lock(thread_mutex_);
      if (clock_->wait_for(lock, thread_cv_, std::chrono::duration<double>(kCapturePeriod).count(),
                           [this] { return stop_; }))
        return;
    }
    // The loop ends by itself once the recording is done. On a stop request it leaves without
    // another pass, so whatever is still in the lanes stays unread.
    if (drain_lanes(now_us())) return;
  }
}

// One pass has three stages: move the lanes into the heap, replay what has settled, then check
// whether time alone ends the recording. The last stage is needed because a silent line brings no
// event that could trigger the end.
bool UsageRecorder::drain_lanes(std::int64_t now) {
  std::lock_guard lock(mutex_);
  if (state_ == State::done) return true;
  if (state_ == State::idle) return false;
  for (std::size_t i = 0; i < lanes_.size(); ++i) {
    Lane& lane = lanes_[i];
    std::vector<RecorderEvent> events;
    std::vector<FlowInfo> flows;
    std::uint64_t dropped = 0;
    // The replacement storage is allocated before the lane is locked and handed over by the swap,
    // so producers are not held up by the allocation of the event buffer.
    events.reserve(i == 2 ? kFlowLaneLimit : kLaneLimit);
    {
      std::lock_guard lane_lock(lane.mutex);
      events.swap(lane.events);
      flows.swap(lane.flows);
      if (lane.limit > 0) {
        lane.events.reserve(i == 2 ? kFlowLaneLimit : kLaneLimit);
        if (i == 2) lane.flows.reserve(kFlowLaneLimit);
      }
      dropped = lane.dropped;
    }
    std::optional<std::int64_t> newest;
    for (auto e : events) {
      newest = std::max(newest.value_or(e.t_us), e.t_us);
      // Flow records go with their events only as far as the drain: a start or
      // update is registered now, a class change keeps the index of its text.
      if (e.kind == RecorderEventKind::tcp_flow && e.value4 < flows.size()) {
        register_flow(flows[e.value4]);
      } else if (e.kind == RecorderEventKind::udp_flow && e.value4 < flows.size()) {
        const std::string& cls = flows[e.value4].cls;
        auto it = std::find(class_texts_.begin(), class_texts_.end(), cls);
        // The event outlives this batch in the heap, so it keeps an index into class_texts_
        // instead of a pointer. Entries are only ever appended there, which keeps earlier indices
        // valid.
        if (it == class_texts_.end()) it = class_texts_.insert(class_texts_.end(), cls);
        e.value1 = static_cast<std::uint64_t>(it - class_texts_.begin());
      }
      if (e.kind == RecorderEventKind::tcp_flow || e.kind == RecorderEventKind::udp_flow) e.value4 = 0;
      // The number settles the order of events with equal times. Within a lane that is arrival
      // order, and within one pass lane 0 comes before lanes 1 and 2.
      e.seq = ++next_seq_;
      merge_heap_.push(e);
    }
    // Reports only the losses since the previous pass: with 10 already seen and 25 now, the marker
    // says 15. It takes the time of the lane's newest event, since a full lane refuses what comes
    // after the events it holds. Without such an event it is dated so that it is due at once.
    if (dropped > lane.seen_dropped) {
      RecorderEvent drop;
      drop.kind = RecorderEventKind::lane_drop;
      drop.value1 = dropped - lane.seen_dropped;
      drop.value2 = i;
      drop.t_us = newest.value_or(now - kSettle_us);
      drop.seq = ++next_seq_;
      merge_heap_.push(drop);
      lane.seen_dropped = dropped;
    }
  }
  const bool deadline =
      state_ == State::armed && now - armed_since_us_ >= truncate_us(settings_.wait_h * 3600.0);
  // An event is replayed only when it is 3 s old, so that slower lanes can still deliver earlier
  // ones: at 100 s, events up to 97 s go out. At the deadline everything is released, and a
  // pending activity event among it can still start a normal episode.
  const std::int64_t cutoff = deadline ? INT64_MAX : now - kSettle_us;
  while (!merge_heap_.empty() && merge_heap_.top().t_us <= cutoff && state_ != State::done) {
    // The event is copied before the pop because on_event may finish the episode, and that empties
    // the heap.
    const RecorderEvent e = merge_heap_.top();
    merge_heap_.pop();
    on_event(e);
  }
  // An end by the clock also waits out the settling time, so late events from before the end still
  // get in. A quiet end at 130 s is acted on at 133 s but recorded as 130 s.
  const std::int64_t check = deadline ? now : now - kSettle_us;
  if (state_ == State::recording) {
    if (manual_end_us_ != 0 && check >= manual_end_us_) {
      finish_episode(manual_end_us_, "manual");
    } else if (quiet_end_us_ != 0 && check >= quiet_end_us_) {
      finish_episode(quiet_end_us_, "quiet");
    } else {
      // The maximum duration also binds a manual recording. One asked to run 900 s under the
      // default limit of 600 s ends after 600 s with the reason max_dur.
      const std::int64_t max_end = episode_start_us_ + truncate_us(settings_.max_dur_s);
      if (check >= max_end) finish_episode(max_end, "max_dur");
    }
  } else if (state_ == State::armed && deadline) {
    // With no activity within the wait, the pre-roll is written as an episode of zero length,
    // placed at its last event. If the size cap ends it during the start, the finish call below
    // finds the state changed and does nothing.
    const std::int64_t t = preroll_.empty() ? now : preroll_.back().t_us;
    start_episode(t, "deadline");
    finish_episode(t, "deadline");
  }
  return state_ == State::done;
}

void UsageRecorder::on_event(const RecorderEvent& drained) {
  RecorderEvent e = drained;
  // This runs in the armed state too, so sequence baselines and the flow registry are current when
  // an episode starts, and the pre-roll holds finished deltas.
  if (!prepare_event(e)) return;
  if (state_ == State::armed) {
    // Earlier events belong to the previous line or adapter and must not be mixed with the new
    // one's, so the pre-roll starts over. A change at this stage is neither written nor counted in
    // seat_changes_.
    if (e.kind == RecorderEventKind::seat_change) {
      preroll_.clear();
      preroll_dropped_ = 0;
    } else if (e.kind == RecorderEventKind::activity) {
      const bool rising = e.value1 != 0 && (!activity_seen_ || !activity_nonzero_);
      activity_nonzero_ = e.value1 != 0;
      activity_seen_ = true;
      if (rising) start_episode(e.t_us, "episode");
    } else {
      preroll_.push_back(e);
      // The window is measured back from the newest event, not from the clock: with pre_s at 60,
      // an event at 100 s keeps those from 40 s on. Events that age out are expected losses; only
      // those pushed out by the count limit are added to preroll_dropped_.
      const std::int64_t oldest_kept = e.t_us - truncate_us(settings_.pre_s);
      while (!preroll_.empty()) {
        if (preroll_.front().t_us < oldest_kept) {
          preroll_.pop_front();
        } else if (preroll_.size() > kPrerollMax) {
          preroll_.pop_front();
          ++preroll_dropped_;
        } else {
          break;
        }
      }
    }
    return;
  }
  if (state_ != State::recording || !body_) return;
  // The body's time starts at t0, so an event that arrived too late to be sorted in front of it is
  // skipped.
  if (e.t_us < body_->t0_us()) return;
  // An event beyond the end closes the episode at the planned time and is not written itself. One
  // that falls exactly on the end is still recorded.
  if (manual_end_us_ != 0 && e.t_us > manual_end_us_) return finish_episode(manual_end_us_, "manual");
  if (quiet_end_us_ != 0 && e.t_us > quiet_end_us_) return finish_episode(quiet_end_us_, "quiet");
  const std::int64_t max_end = episode_start_us_ + truncate_us(settings_.max_dur_s);
  if (e.t_us > max_end) return finish_episode(max_end, "max_dur");
  if (e.kind == RecorderEventKind::activity) {
    if (manual_end_us_ == 0) {
      // Only the change from active to idle sets the end, so repeated zeros do not push it back.
      // With post_s at 30, a zero at 100 s sets 130 s, another at 110 s changes nothing, and a
      // nonzero flag at 120 s cancels it.
      if (e.value1 == 0 && activity_seen_ && activity_nonzero_) quiet_end_us_ = e.t_us + truncate_us(settings_.post_s);
      else if (e.value1 != 0) quiet_end_us_ = 0;
    }
    activity_nonzero_ = e.value1 != 0;
    activity_seen_ = true;
    return;
  }
  write_event(e);
  check_caps(e.t_us);
}

void UsageRecorder::start_episode(std::int64_t t, const std::string& trigger) {
  const std::int64_t t0 = preroll_.empty() ? t : std::min(t, preroll_.front().t_us);
  body_text_.clear();
  body_ = std::make_unique<DumpWriter>(t0, settings_.level, settings_.text_mirror ? &body_text_ : nullptr, false);
  body_->local_addresses = settings_.local_addresses_fn ? settings_.local_addresses_fn() : list_local_addresses();
  written_flows_.clear();
  program_names_.clear();
  last_gz_ = body_->compressed_bytes();
  raw_at_last_gz_ = 0;
  trigger_ = trigger;
  episode_start_us_ = t;
  quiet_end_us_ = 0;
  // This has to precede the writes below, as check_caps and finish_episode do nothing in another
  // state.
  state_ = State::recording;
  if (preroll_dropped_ != 0) {
    const nlohmann::json details = {{"dropped_records", preroll_dropped_}};
    marker(t0, "preroll_short", &details);
  }
  // The pre-roll is moved into a local queue because check_caps may finish the episode in
  // mid-loop, and release_buffers would then clear the member being walked. The state test stops
  // the loop in that case, before body_ is used again.
  std::deque<RecorderEvent> preroll;
  preroll.swap(preroll_);
  for (const auto& e : preroll) {
    if (state_ != State::recording) break;
    write_event(e);
    check_caps(e.t_us);
  }
  if (state_ == State::recording) {
    const nlohmann::json details = {{"pre_us", t - t0}, {"trigger", trigger}};
    marker(t, "episode_start", &details);
  }
}

void UsageRecorder::marker(std::int64_t t, const std::string& name, const nlohmann::json* details) {
  body_->write_marker(t, name, details);
}

void UsageRecorder::check_caps(std::int64_t t) {
  if (state_ != State::recording || !body_) return;
  const std::uint64_t gz = body_->compressed_bytes();
  const std::uint64_t raw = body_->raw_bytes();
  // The compressed size moves only when the compressor emits output. Text added since its last
  // move is therefore counted in full, as if it did not compress: with 1000000 bytes out and 50000
  // of newer text, the estimate is 1052048 including the slack. After the finish below body_ is
  // gone, so callers must check the state before they write more.
  if (gz != last_gz_) last_gz_ = gz, raw_at_last_gz_ = raw;
  if (raw >= raw_cap_ || gz + (raw - raw_at_last_gz_) + kGzSlack >= gz_cap_) {
    truncated_ = true;
    const nlohmann::json details = {{"gz_bytes", gz}, {"gz_cap", gz_cap_}, {"raw_bytes", raw}, {"raw_cap", raw_cap_}};
    marker(t, "truncated", &details);
    finish_episode(t, "truncated");
  }
}

void UsageRecorder::write_event(const RecorderEvent& e) {
  const std::int64_t t = e.t_us;
  // Valid for the flow kinds only. In a UDP sample bit 0 is the direction, so that case passes a
  // fixed 1 to note_flow_use instead.
  const std::pair<std::uint8_t, std::uint64_t> flow_key{static_cast<std::uint8_t>(e.flags & 1u), e.key};
  switch (e.kind) {
    case RecorderEventKind::counters: body_->write_counters(t, e.value1, e.value2, e.value3, e.value4); break;
    case RecorderEventKind::totals: body_->write_totals(t, e.value1, e.value2); break;
    case RecorderEventKind::rtt: body_->write_rtt(t, static_cast<std::int64_t>(e.value1), e.value2 != 0); break;
    case RecorderEventKind::gap: {
      const nlohmann::json d = {{"gap_us", e.value1}, {"why", gap_why(e.value2)}};
      marker(t, "gap", &d);
      break;
    }
    case RecorderEventKind::capture_span: {
      const nlohmann::json d = {{"dur_us", e.value1}};
      marker(t, "cap_span", &d);
      break;
    }
    case RecorderEventKind::tcp_flow:
      written_flows_.insert(flow_key);
      emit_flow_record(flow_key.first, e.key, t);
      break;
    case RecorderEventKind::flow_end:
      // An end is written only for a flow the dump has announced. Erasing the key means that a
      // later use of it is announced afresh.
      if (written_flows_.erase(flow_key) != 0) body_->write_flow_end(t, flow_key.first ? "udp" : "tcp", e.key);
      break;
    case RecorderEventKind::udp_flow:
      // A flow not yet announced needs no record here, because its first one will already show the
      // new class from the registry.
      if (written_flows_.count(flow_key) != 0) emit_flow_record(flow_key.first, e.key, t);
      break;
    case RecorderEventKind::etw_tcp:
      // The flow is announced before its first bytes, so a reader meets the description before the
      // numbers that refer to it.
      note_flow_use(0, e.key, t);
      body_->write_tcp_bytes(t, e.key, e.value1, e.value2, e.value3);
      break;
    case RecorderEventKind::etw_udp:
      note_flow_use(1, e.key, t);
      body_->write_udp_bytes(t, e.key, (e.flags & 1u) ? 's' : 'r', e.value1, static_cast<std::uint32_t>(e.value2));
      break;
    case RecorderEventKind::seat_change:
      ++seat_changes_;
      marker(t, "seat_change", nullptr);
      break;
    case RecorderEventKind::lane_drop: {
      const nlohmann::json d = {{"lane", kLaneNames[std::min<std::uint64_t>(e.value2, 2)]}, {"records", e.value1}};
      marker(t, "lane_drop", &d);
      break;
    }
    case RecorderEventKind::activity: break;
  }
}

// The map and the usage list change together: each map entry holds its place in the list, and
// splice moves that node without invalidating the iterator. When the registry is full, the least
// recently used flow is dropped before the new one goes in.
void UsageRecorder::register_flow(const FlowInfo& record) {
  const FlowKey k{static_cast<std::uint8_t>(record.udp & 1u), record.key};
  if (auto it = flow_registry_.find(k); it != flow_registry_.end()) {
    it->second.info = std::make_shared<FlowInfo>(record);
    flow_use_.splice(flow_use_.begin(), flow_use_, it->second.use);
    return;
  }
  while (flow_registry_.size() >= kFlowRegistryMax && !flow_use_.empty()) {
    flow_registry_.erase(flow_use_.back());
    flow_use_.pop_back();
  }
  flow_use_.push_front(k);
  flow_registry_.emplace(k, RegisteredFlow{std::make_shared<FlowInfo>(record), flow_use_.begin()});
}

// A hit also moves the flow to the front of the usage list. The TCP case of prepare_event calls it
// for that effect alone, so that busy connections are not evicted.
std::shared_ptr<UsageRecorder::FlowInfo> UsageRecorder::find_flow(std::uint8_t udp, std::uint64_t key) {
  const auto it = flow_registry_.find({udp, key});
  if (it == flow_registry_.end()) return nullptr;
  flow_use_.splice(flow_use_.begin(), flow_use_, it->second.use);
  return it->second.info;
}

// Turns a drained event into what the dump stores and returns false when there is nothing to keep.
// It must see each event once and in time order, because it advances the baselines as it goes.
bool UsageRecorder::prepare_event(RecorderEvent& e) {
  switch (e.kind) {
    case RecorderEventKind::etw_tcp: {
      etw_seen_ = true;
      find_flow(0, e.key);
      SeqBaseline& base = seq_baselines_[e.key];
      std::array<std::uint64_t*, 3> values = {&e.value1, &e.value2, &e.value3};
      std::array<std::uint64_t, 3> delta{};
      for (std::size_t i = 0; i < 3; ++i) {
        const std::uint8_t bit = static_cast<std::uint8_t>(1u << i);
        if ((e.flags & bit) == 0) continue;
        const auto v = static_cast<std::uint32_t>(*values[i]);
        if ((base.known & bit) != 0) {
          // Unsigned subtraction carries over the 32-bit wrap: from 0xFFFFFFF0 to 0x10 is 32
          // bytes. A step back, such as 1000 to 900, comes out above 2^31, so it adds nothing and
          // leaves the baseline alone. The first value of a field only sets its baseline.
          const std::uint32_t d = v - base.value[i];
          if (d < kHalfSeqSpace) delta[i] = d, base.value[i] = v;
        } else {
          base.value[i] = v;
          base.known |= bit;
        }
      }
      // The table is emptied whole when it outgrows its limit, so the next sample of each
      // connection sets a baseline again. The reference base is invalid from here on; the deltas
      // are already in a local array.
      if (seq_baselines_.size() > kSeqBaselinesMax) seq_baselines_.clear();
      if (delta[0] == 0 && delta[1] == 0 && delta[2] == 0) return false;
      e.value1 = delta[0], e.value2 = delta[1], e.value3 = delta[2];
      return true;
    }
    case RecorderEventKind::etw_udp: {
      etw_seen_ = true;
      if (find_flow(1, e.key)) return true;
      const bool v6 = (e.flags & 2u) != 0;
      // A flow without a registered start is described from its first sample. That sample has no
      // local address, so only the port and family are filled in, and the class stays "-" until a
      // class change arrives.
      FlowInfo info;
      info.udp = 1;
      info.key = e.key;
      DumpEndpoint local;
      local.addr.is_v6 = v6 ? 1 : 0;
      local.port = e.local_port;
      info.local = format_endpoint(local);
      DumpEndpoint remote;
      remote.addr.is_v6 = v6 ? 1 : 0;
      std::copy(e.addr.begin(), e.addr.begin() + (v6 ? 16 : 4), remote.addr.bytes.begin());
      remote.port = e.remote_port;
      info.remote = format_endpoint(remote);
      info.cls = "-";
      info.pid = e.pid;
      register_flow(info);
      return true;
    }
    case RecorderEventKind::udp_flow: {
      const auto flow = find_flow(e.flags & 1u, e.key);
      if (!flow || e.value1 >= class_texts_.size() || flow->cls == class_texts_[e.value1]) return false;
      // The registry shares this object, so the change shows in each later flow record. An
      // unchanged class was filtered out above and causes no new record.
      flow->cls = class_texts_[e.value1];
      etw_seen_ = true;
      return true;
    }
    case RecorderEventKind::flow_end:
      // A new connection under the same key must not be measured against the old one's sequence
      // numbers.
      if ((e.flags & 1u) == 0) seq_baselines_.erase(e.key);
      etw_seen_ = true;
      return true;
    case RecorderEventKind::tcp_flow:
      etw_seen_ = true;
      return true;
    default:
      return true;
  }
}

void UsageRecorder::note_flow_use(std::uint8_t udp, std::uint64_t key, std::int64_t t) {
  // A flow counts as announced even when nothing is known of it.
  if (written_flows_.insert({udp, key}).second) emit_flow_record(udp, key, t);
}

void UsageRecorder::emit_flow_record(std::uint8_t udp, std::uint64_t key, std::int64_t t) {
  const auto it = flow_registry_.find({udp, key});
  if (it == flow_registry_.end()) return;
  const FlowInfo info = *it->second.info;
  auto endpoint = [](const std::string& text) {
    DumpEndpoint ep = parse_endpoint_text(text, 0);
    if (!ep.valid) ep = DumpEndpoint{};
    return ep;
  };
  body_->write_flow(t, info.udp ? "udp" : "tcp", info.key, endpoint(info.local), endpoint(info.remote), info.cls,
                    info.pid, program_name(info.pid));
}

// The name is looked up once per process and episode and then kept, misses included, so later
// records of the same pid agree. Pid 0 stands for an unknown process and gets an empty name.
std::string UsageRecorder::program_name(std::uint32_t pid) {
  if (const auto it = program_names_.find(pid); it != program_names_.end()) return it->second;
  const std::string name = pid == 0                          ? std::string()
                           : settings_.program_name_fn ? settings_.program_name_fn(pid)
                                                       : os::process_image_name(pid);
  program_names_.emplace(pid, name);
  return name;
}

// Uses the body's own address map, so an address gets the same replacement in the header as in the
// flow records. It therefore works only while body_ exists. The port is cut at the last colon and
// brackets are removed, so a mapped "[x]:0" becomes "x"; text that is not an address gives an
// empty string.
std::string UsageRecorder::scrub_address(const std::string& text) {
  const DumpEndpoint ep = parse_endpoint_text(text, 0);
  if (!ep.valid || !body_) return {};
  std::string mapped = body_->map_address(ep);
  mapped.resize(mapped.rfind(':'));
  if (!mapped.empty() && mapped.front() == '[') mapped = mapped.substr(1, mapped.size() - 2);
  return mapped;
}

void UsageRecorder::finish_episode(std::int64_t t_end, const std::string& reason) {
  if (state_ != State::recording || !body_) return;
  const nlohmann::json end = {{"dur_us", t_end - episode_start_us_}, {"reason", reason}};
  marker(t_end, "episode_end", &end);
  const std::uint64_t records = body_->records();
  const std::string body_bytes = body_->finish();
  SnapshotProvider provider;
  nlohmann::json labels;
  {
    // Provider and labels are copied so that the lock is free while the provider runs. The failure
    // path below calls trace, which takes this same mutex and would otherwise block itself.
    std::lock_guard lock(provider_mutex_);
    provider = provider_;
    labels = labels_;
  }
  nlohmann::json snapshot = nlohmann::json::object();
  if (provider) {
    // The snapshot reads files and state from outside the recorder: whatever
    // fails there costs the dump its snapshot, never the program.
    try {
      snapshot = provider([this](const std::string& text) { return scrub_address(text); });
    } catch (const std::exception& e) {
      snapshot = nlohmann::json::object();
      trace(std::string("usage recorder: snapshot failed: ") + e.what());
    }
  }
  if (!snapshot.is_object()) snapshot = nlohmann::json::object();
  if (!labels.is_null()) {
    // The user's own words may name an address or a network too.
    AddressScrubber scrubber;
    scrubber.mapper = [this](const std::string& text) { return scrub_address(text); };
    scrubber.local = body_->local_addresses;
    labels = scrubber.scrub_json(labels);
  }
  nlohmann::json drops = {{"preroll", preroll_dropped_}};
  for (std::size_t i = 0; i < lanes_.size(); ++i) {
    std::lock_guard lane_lock(lanes_[i].mutex);
    drops[kLaneNames[i]] = lanes_[i].dropped - lanes_[i].dropped_at_arm;
  }
  const std::int64_t t0 = body_->t0_us();
  const OsFacts facts = read_os_facts();
  // The wall time of t0 is worked out from the pair of clock readings taken at arm: armed at
  // 5000000 us and 1000000 ms, a t0 of 8000000 us gives 1003000 ms. A clock change during the
  // recording thus does not shift it.
  nlohmann::json sys = {
      {"app", kAppText},
      {"build", kBuild},
      {"install", settings_.install_id},
      {"t0_wall_ms", (t0 - armed_since_us_) / 1000 + armed_wall_ms_},
      {"qpc_hz", kMonotonicHz},
      {"t0_us", t0},
      {"geoid", user_geo_id()},
      {"tier", etw_seen_ ? "etw" : "counters"},
      {"trigger", trigger_},
      {"cfg", settings_.cfg.is_null() ? nlohmann::json::object() : settings_.cfg},
      {"truncated", truncated_},
      {"episode", {{"start_us", episode_start_us_}, {"end_us", t_end}, {"end_reason", reason}}},
      {"drops", drops},
      {"seat_changes", seat_changes_},
      {"basis", dump_basis_json()},
      {"os",
       {{"family", os_family_name(facts)},
        {"major", facts.major},
        {"minor", facts.minor},
        {"build", facts.build},
        {"ubr", facts.ubr},
        {"display_version", facts.display_version},
        {"edition_id", facts.edition_id},
        {"installation_type", facts.installation_type},
        {"arch", facts.arch},
        {"locale", facts.locale},
        {"elevated", facts.elevated}}},
  };
  // Applied after the recorder's own fields, so a snapshot value with the same name replaces the
  // one set above.
  if (const auto it = snapshot.find("sys"); it != snapshot.end() && it->is_object())
    for (const auto& [k, v] : it->items()) sys[k] = v;
  std::string header_text;
  DumpWriter header(t0, settings_.level, settings_.text_mirror ? &header_text : nullptr, true);
  header.write_header_record("sys", sys);
  if (snapshot.contains("teqo")) header.write_header_record("teqo", snapshot["teqo"]);
  if (!labels.is_null()) header.write_header_record("labels", labels);
  static constexpr std::array<const char*, 4> kOrdered = {"live", "store", "deepcal", "evidence"};
  for (const char* name : kOrdered)
    if (snapshot.contains(name)) header.write_header_record(name, snapshot[name]);
  for (const auto& [k, v] : snapshot.items()) {
    if (k == "sys" || k == "teqo" || std::find(kOrdered.begin(), kOrdered.end(), k) != kOrdered.end()) continue;
    header.write_header_record(k, v);
  }
  // The header can only be built at the end, when the totals and the end reason are known, yet it
  // has to come first. Hence two writers, whose finished bytes are joined here.
  const std::string dump = header.finish() + body_bytes;
  if (settings_.text_mirror) *settings_.text_mirror = header_text + body_text_;
  DumpResult result;
  result.trigger = trigger_;
  result.end_reason = reason;
  result.truncated = truncated_;
  result.bytes = dump.size();
  result.records = records;
  // The caps limit only the body, so a large header can still exceed the limit. Such a dump is not
  // written at all, and only the result tells of it.
  if (settings_.max_bytes > 0 && dump.size() > static_cast<std::uint64_t>(settings_.max_bytes)) {
    result.error = "oversize";
  } else {
    write_dump_file(dump, result);
  }
  {
    std::lock_guard lock(provider_mutex_);
    last_result_ = result;
  }
  // The result is stored before active is cleared, so a caller that sees the flag drop can read
  // the final result. The buffers go last, as the steps above still use the body and its address
  // map.
  state_ = State::done;
  active = false;
  release_buffers();
}

void UsageRecorder::write_dump_file(const std::string& bytes, DumpResult& result) {
  std::string folder = settings_.outbox_dir;
  if (folder.empty()) {
    const std::string dir = config_dir();
    if (dir.empty()) {
      result.error = "write_failed";
      return;
    }
    folder = dir + "/" + kOutboxName;
  }
  os::make_dir(folder);
  const std::string id8 = settings_.install_id.size() >= 8 ? settings_.install_id.substr(0, 8) : "00000000";
  const std::string tag = "_" + dump_build_tag(kVersion, kBuild, kFormat);
  std::string path = folder + "/tqlx_" + id8 + "_" + utc_stamp(clock_->unix_ms()) + tag + ".tqlx.gz";
  // Counts up from _2 until a name is free, so an earlier dump from the same second is not
  // overwritten.
  for (int n = 2; os::path_exists(path); ++n)
    path = folder + "/tqlx_" + id8 + "_" + utc_stamp(clock_->unix_ms()) + tag + "_" + std::to_string(n) + ".tqlx.gz";
  if (write_file_atomic(path, bytes)) {
    result.written = true;
    result.path = path;
  } else {
    result.error = "write_failed";
  }
}

void UsageRecorder::release_buffers() {
  for (auto& lane : lanes_) {
    std::lock_guard lock(lane.mutex);
    // A limit of 0 closes the lane to producers that still push after active was cleared. Swapping
    // with an empty vector gives the memory back, which clear would keep reserved.
    lane.limit = 0;
    std::vector<RecorderEvent>().swap(lane.events);
    std::vector<FlowInfo>().swap(lane.flows);
  }
  merge_heap_ = {};
  preroll_.clear();
  flow_registry_.clear();
  flow_use_.clear();
  written_flows_.clear();
  seq_baselines_.clear();
  program_names_.clear();
  body_.reset();
  body_text_.clear();
}

}  // namespace lineest

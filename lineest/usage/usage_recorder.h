// Records the estimator's raw observations around a stretch of traffic and
// turns them into a usage dump: producers push fixed-size events into lanes
// (one mutex each, storage reserved at arm), a capture thread drains the lanes
// every 50 ms, merges them in time order once they are 3 s old, keeps a
// pre-roll while armed and writes the body between the episode's start and end;
// at the end the header (@sys and the estimator's snapshot, scrubbed) is put in
// front and the file goes into the outbox. Nothing is recorded unless armed,
// and only the consent holder (the estimator) arms it.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "lineest/base/clock.h"
#include "lineest/usage/dump_writer.h"

namespace lineest {

enum class RecorderEventKind : std::uint8_t {
  counters = 1,
  totals = 2,
  rtt = 3,
  activity = 4,
  gap = 5,
  capture_span = 6,
  etw_tcp = 7,
  etw_udp = 8,
  tcp_flow = 9,
  flow_end = 10,
  udp_flow = 11,
  seat_change = 12,
  lane_drop = 255,
};

struct RecorderEvent {
  std::int64_t t_us = 0;
  std::uint64_t key = 0;
  std::uint64_t value1 = 0, value2 = 0, value3 = 0, value4 = 0;
  std::uint32_t pid = 0;
  std::uint16_t local_port = 0, remote_port = 0;
  RecorderEventKind kind = RecorderEventKind::counters;
  std::uint8_t flags = 0;
  std::array<std::uint8_t, 16> addr{};
  std::uint64_t seq = 0;
};

struct DumpResult {
  bool written = false;
  std::string path;
  std::string trigger;
  std::string end_reason;
  bool truncated = false;
  std::uint64_t bytes = 0;
  std::uint64_t records = 0;
  std::string error;
};

// "v" + version + "b" + build + "f" + fmt; the version part only for a plain dotted number.
std::string dump_build_tag(const std::string& version, int build, int fmt);
std::string utc_stamp(std::int64_t unix_ms);
nlohmann::json dump_basis_json();

// The key of a UDP flow: FNV-1a over the id (process), the remote port, the
// family byte (4 or 6) and the address (4 or 16 bytes; zeros when none). Never 0.
std::uint64_t flow_key_hash(std::uint32_t id, std::uint16_t port, bool ipv6, const std::uint8_t* addr);
// Event ticks of a clock running at `hz` as microseconds, truncated toward zero.
std::int64_t ticks_to_us(std::int64_t ticks, std::int64_t hz);

class UsageRecorder {
 public:
  struct FlowInfo {
    std::uint8_t udp = 0;
    std::uint64_t key = 0;
    std::string local, remote, cls;
    std::uint32_t pid = 0;
  };
  struct ArmSettings {
    double pre_s = 60;
    double post_s = 30;
    double max_dur_s = 600;
    double wait_h = 24;
    std::int64_t max_bytes = 16000000;
    int level = 6;
    std::string outbox_dir;
    std::string install_id;
    nlohmann::json cfg;
    bool capture_thread = true;
    std::string* text_mirror = nullptr;
    std::function<std::string(std::uint32_t)> program_name_fn;
    std::function<LocalAddrSet()> local_addresses_fn;
  };
  using AddressMapper = std::function<std::string(const std::string&)>;
  using SnapshotProvider = std::function<nlohmann::json(const AddressMapper&)>;

  std::atomic<bool> active{false};

  explicit UsageRecorder(Clock* clock);
  ~UsageRecorder();
  UsageRecorder(const UsageRecorder&) = delete;
  UsageRecorder& operator=(const UsageRecorder&) = delete;

  // Feeds: producers call them only while `active` is set.
  void record_counters(std::int64_t t_us, std::uint64_t drx, std::uint64_t drxp, std::uint64_t dtx, std::uint64_t dtxp);
  void record_totals(std::int64_t t_us, std::uint64_t rx, std::uint64_t tx);
  void record_rtt(std::int64_t t_us, double rtt_ms, bool busy);
  void record_activity(std::int64_t t_us, std::uint8_t active_flag);
  void record_gap(std::int64_t t_us, std::uint64_t gap_us, std::uint8_t reason);
  void record_capture_span(std::int64_t start_us, std::int64_t end_us);
  void record_seat_change(std::int64_t t_us);
  // Per-flow feeds of the capture thread: a TCP connection's sequence values
  // (valid bits 0..2 for rcv_nxt, snd_una, snd_max) and one UDP sample.
  void record_etw_tcp(std::int64_t t_us, std::uint64_t key, std::uint8_t valid, std::uint32_t rcv_nxt,
                      std::uint32_t snd_una, std::uint32_t snd_max);
  void record_etw_udp(std::int64_t t_us, std::uint64_t key, bool send, std::uint64_t bytes, std::uint32_t msgs,
                      std::uint32_t pid, std::uint16_t local_port, std::uint16_t remote_port, bool ipv6,
                      const std::uint8_t* addr);
  void record_tcp_flow(std::int64_t t_us, std::uint8_t udp, std::uint64_t key, const std::string& local,
                       const std::string& remote, const std::string& cls, std::uint32_t pid);
  void record_flow_end(std::int64_t t_us, std::uint8_t udp, std::uint64_t key);
  void record_udp_flow(std::int64_t t_us, std::uint8_t udp, std::uint64_t key, const std::string& cls);

  void set_snapshot_provider(SnapshotProvider provider);
  // Where the recorder traces what went wrong on its thread (a snapshot that
  // failed, a thread body that stopped).
  void set_trace(std::function<void(const std::string&)> trace);
  void trace(const std::string& line);
  void set_labels(const nlohmann::json& labels);

  bool armed() const { return active.load(); }
  bool arm(const ArmSettings& settings, std::int64_t now_us, double manual_s);
  void disarm();
  // One capture pass (the thread runs it every 50 ms); true once the recording is done.
  bool drain_lanes(std::int64_t now_us);
  DumpResult last_result() const;
  void stop_capture_thread();

  // The recorder's time base: microseconds of the monotonic clock.
  std::int64_t now_us() { return clock_->monotonic_us(); }

 private:
  enum class State { idle, armed, recording, done };
  struct Lane {
    std::mutex mutex;
    std::vector<RecorderEvent> events;
    std::vector<FlowInfo> flows;
    std::uint64_t limit = 0;
    std::uint64_t dropped = 0;
    std::uint64_t seen_dropped = 0;
    std::uint64_t dropped_at_arm = 0;
  };
  struct Later {
    bool operator()(const RecorderEvent& a, const RecorderEvent& b) const {
      return a.t_us != b.t_us ? a.t_us > b.t_us : a.seq > b.seq;
    }
  };

  void push(int lane, const RecorderEvent& event, const FlowInfo* flow = nullptr);
  void capture_thread();
  void capture_loop();
  void on_event(const RecorderEvent& event);
  void start_episode(std::int64_t t, const std::string& trigger);
  void check_caps(std::int64_t t);
  void write_event(const RecorderEvent& event);
  void finish_episode(std::int64_t t_end, const std::string& reason);
  std::string scrub_address(const std::string& text);
  void write_dump_file(const std::string& bytes, DumpResult& result);
  void release_buffers();
  void marker(std::int64_t t, const std::string& name, const nlohmann::json* details);
  // Flow bookkeeping (capture thread, recorder mutex held).
  using FlowKey = std::pair<std::uint8_t, std::uint64_t>;
  struct SeqBaseline {
    std::array<std::uint32_t, 3> value{};
    std::uint8_t known = 0;
  };
  struct RegisteredFlow {
    std::shared_ptr<FlowInfo> info;
    std::list<FlowKey>::iterator use;
  };
  void register_flow(const FlowInfo& record);
  std::shared_ptr<FlowInfo> find_flow(std::uint8_t udp, std::uint64_t key);
  bool prepare_event(RecorderEvent& event);
  void note_flow_use(std::uint8_t udp, std::uint64_t key, std::int64_t t);
  void emit_flow_record(std::uint8_t udp, std::uint64_t key, std::int64_t t);
  std::string program_name(std::uint32_t pid);

  Clock* clock_;
  std::array<Lane, 3> lanes_;
  std::mutex mutex_;
  ArmSettings settings_;
  State state_ = State::idle;
  std::int64_t armed_since_us_ = 0;
  std::int64_t armed_wall_ms_ = 0;
  bool activity_nonzero_ = false, activity_seen_ = false, truncated_ = false, etw_seen_ = false;
  std::uint64_t seat_changes_ = 0, preroll_dropped_ = 0;
  std::int64_t quiet_end_us_ = 0, manual_end_us_ = 0, episode_start_us_ = 0;
  std::string trigger_;
  std::uint64_t gz_cap_ = 0, raw_cap_ = 0, last_gz_ = 0, raw_at_last_gz_ = 0;
  std::unique_ptr<DumpWriter> body_;
  std::string body_text_;
  std::deque<RecorderEvent> preroll_;
  std::priority_queue<RecorderEvent, std::vector<RecorderEvent>, Later> merge_heap_;
  std::uint64_t next_seq_ = 0;
  std::map<FlowKey, RegisteredFlow> flow_registry_;
  std::list<FlowKey> flow_use_;  // most recently used first
  std::set<FlowKey> written_flows_;
  std::unordered_map<std::uint64_t, SeqBaseline> seq_baselines_;
  std::vector<std::string> class_texts_;
  std::unordered_map<std::uint32_t, std::string> program_names_;

  mutable std::mutex provider_mutex_;
  SnapshotProvider provider_;
  std::function<void(const std::string&)> trace_;  // under provider_mutex_
  nlohmann::json labels_;
  DumpResult last_result_;

  std::mutex thread_mutex_;
  std::condition_variable thread_cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace lineest

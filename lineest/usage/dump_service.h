// The usage-dump uploader: follows the user's consent, fetches the maker's
// sampling policy about once a day, arms the usage recorder when the policy's
// gate says so, collects the dump it writes into the outbox and uploads the
// outbox files. Everything runs in passes on one worker thread; the network and
// the clock come in as providers, so a pass runs in tests without either.
// Nothing is fetched, recorded or sent without consent; a withdrawal stops the
// pass before its next request and the next pass discards every pending dump.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lineest/os/http_client.h"
#include "lineest/usage/dump_policy.h"
#include "lineest/usage/usage_recorder.h"

namespace lineest {

struct UsageDumpServiceOptions {
  std::function<std::int64_t()> now_ms_fn;
  std::function<std::int64_t()> now_us_fn;
  std::function<HttpResult(const std::string& url)> http_get_fn;
  std::function<HttpResult(const std::string& url, const std::string& body)> http_post_fn;
  std::function<bool()> is_metered_fn;
  std::function<bool()> allows_large_transfers_fn;
  std::function<nlohmann::json()> labels_json_fn;
  std::function<void(const std::string&)> log_fn;
  std::function<void()> labels_prompt_fn;
  UsageRecorder* recorder = nullptr;
  std::string state_path;
  std::string outbox_dir;
  std::string config_url_override;
  std::string upload_url_override;
  bool force_arm = false;
  std::int64_t build = 0;
  bool capture_thread = true;
  std::function<std::int64_t()> poll_jitter_ms_fn;
};

struct UsageDumpState {
  std::string install;
  std::optional<std::int64_t> last_poll_ms;
  std::vector<std::int64_t> uploads_ms;
  nlohmann::json rest = nlohmann::json::object();
  // The file is there but could not be read now: it is not saved over.
  bool unread = false;
};

UsageDumpState parse_dump_state(const std::string& text);
// The state from a parsed JSON object (anything else gives the empty state).
UsageDumpState parse_dump_state_document(const nlohmann::json& doc);
std::string dump_state_json(const UsageDumpState& state, std::int64_t now_ms);
// 32 lower-case hex digits from the kernel's generator; empty when it failed.
std::string new_install_id();
// usage_dump_state.json beside the line store's file.
std::string usage_dump_state_path();

class UsageDumpService {
 public:
  UsageDumpService() = default;
  ~UsageDumpService();
  UsageDumpService(const UsageDumpService&) = delete;
  UsageDumpService& operator=(const UsageDumpService&) = delete;

  void configure(UsageDumpServiceOptions options);
  void start(double manual_secs);
  void stop();
  void set_consent(bool on);

  // One pass; returns the wait until the next one in ms. The worker's only work.
  std::int64_t run_pass();

  std::vector<std::string> scan_outbox() const;
  const DumpPolicy& policy() const { return policy_; }
  std::int64_t next_poll_ms() const { return next_poll_ms_; }
  std::int64_t next_upload_ms() const { return next_upload_ms_; }
  bool armed() const { return armed_; }
  // Set by stop: a request in flight ends early (the HTTP providers watch it).
  const std::atomic<bool>* stopping_flag() const { return &stopping_; }
  // Queues a manual run for the next pass (the worker does this at its start).
  void queue_manual(double secs);

 private:
  void worker_thread(double manual_secs);
  void poll_policy(std::int64_t now, double manual_secs);
  void arm(const DumpPolicy& policy, UsageDumpState& state, std::int64_t now, double manual_secs);
  void upload_pass(std::int64_t now);
  void collect_dump();
  void drop_all();
  bool withdrawn_since_pass_start() const;
  // usage_dump_state.json as the passes read it: a file that is no usable JSON
  // object (too large, too deep, no JSON) is refused and kept aside with the
  // trace line other refused data files get, never read as empty and saved over.
  UsageDumpState read_state();
  UsageDumpState load_state(std::int64_t now);
  void save_state(const UsageDumpState& state, std::int64_t now);
  void log(const std::string& text);

  UsageDumpServiceOptions o_;
  std::atomic<bool> consent_{false};
  std::atomic<std::uint64_t> withdrawals_{0};
  std::uint64_t seen_withdrawals_ = 0;
  std::uint64_t pass_withdrawals_ = 0;
  bool pass_seen_ = false;
  bool last_consent_ = false;
  double manual_secs_ = 0;
  std::int64_t next_poll_ms_ = -1;
  std::int64_t next_upload_ms_ = 0;
  bool deferred_reported_ = false;
  bool held_reported_ = false;
  bool armed_ = false;
  DumpPolicy policy_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::thread worker_;
  bool stop_ = false;
  bool kick_ = false;
  std::atomic<bool> stopping_{false};
};

}  // namespace lineest

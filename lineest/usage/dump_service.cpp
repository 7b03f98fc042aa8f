/*
 * Runs the usage-dump cycle in passes: with consent, a pass collects a finished recording, sends
 * what waits in the outbox, then polls the policy and may arm the recorder; without consent it
 * drops what is left and ends. The outbox directory holds the dumps, and a JSON state file keeps
 * the install id, poll time, upload times and tries across restarts. Members such as armed_ and
 * policy_ have no lock and belong to the pass; other threads reach it through atomics and the
 * fields under mutex_. Call configure before start; stop joins the worker before it touches the
 * recorder.
 */
#include "lineest/usage/dump_service.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <system_error>

#include "lineest/base/thread_body.h"
#include "lineest/base/json_document.h"
#include "lineest/os/fs.h"
#include "lineest/os/random.h"
#include "lineest/os/thread_priority.h"
#include "lineest/store/data_files.h"
#include "lineest/store/files.h"
#include "lineest/store/json_data_file.h"

namespace lineest {
namespace {

constexpr std::int64_t kIdlePass_ms = 60000;          // pass spacing without a recording
constexpr std::int64_t kArmedPass_ms = 1000;          // pass spacing while the recorder is armed
constexpr std::int64_t kMinWait_ms = 50;
constexpr auto kFirstPassWait = std::chrono::seconds(120);
constexpr auto kFirstPassWaitManual = std::chrono::seconds(3);
// Sets the next poll after poll_due has refused one. kPollSpacing_h only words the log line, so
// the two change together.
constexpr std::int64_t kPollSpacing_ms = 72000000;    // 20 h
constexpr int kPollSpacing_h = 20;
constexpr std::int64_t kNextPoll_ms = 86400000;       // a day after a completed poll ...
constexpr std::int64_t kJitter_ms = 3600000;          // ... plus up to an hour
// Added to the day number: on day 20000 the gate rolls with 20000 and the jitter with 27919, so a
// low gate roll does not also mean an early poll.
constexpr std::int64_t kRollSaltDays = 7919;          // the jitter's own roll, unrelated to the day's
// 30 days of 86400000 ms; the product does not fit 32 bits. Upload times this old are dropped when
// the state is saved.
constexpr std::int64_t kMonth_ms = 2592000000;
constexpr std::int64_t kExpiry_ms = 604800000;        // an unsent dump expires after 7 days
constexpr int kExpiry_d = 7;
constexpr int kMonthCap_d = 30;
constexpr std::int64_t kRetry_ms = 3600000;           // a waiting upload is tried again after an hour
constexpr int kRetry_min = 60;
// fmt adds one byte for the terminator, and log cuts to this length before it puts its prefix in
// front.
constexpr std::size_t kMaxLogText = 511;
// The bookkeeping file holds a few numbers and one entry per waiting dump.
constexpr std::size_t kStateFileMax_bytes = 1u << 20;
constexpr const char* kStateFileName = "usage_dump_state.json";
// A dump is never written above 16 MB; anything larger in the outbox is not ours.
constexpr std::size_t kDumpFileMax_bytes = 16u << 20;
constexpr int kBackgroundNice = 10;
constexpr int kGzipLevel = 6;
// Two hex digits per byte: 16 bytes give the 32 characters install_text asks for, so change both
// constants together.
constexpr std::size_t kInstallBytes = 16;
constexpr std::size_t kInstallHex = 32;
// Later than any clock reading, so no upload is due until collect_dump or a consent change sets
// the time back to 0.
constexpr std::int64_t kNoUpload_ms = std::numeric_limits<std::int64_t>::max();
constexpr const char* kDumpEnding = ".tqlx.gz";
// Must occur in the reply, case included, before a 200 counts as delivered; some other page
// answering 200 does not get the local dump deleted.
constexpr const char* kThanks = "Thanks";

// Declared apart from the definition because GCC takes the attribute only on a declaration; it
// makes the compiler check the arguments against the format.
std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* format, ...) {
  char buf[kMaxLogText + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  return buf;
}

// Upper-case digits fail too. A stored id that fails is left empty, and load_state then draws a
// new one.
bool install_text(const std::string& s) {
  if (s.size() != kInstallHex) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The unsigned case comes first because is_number_integer is also true for unsigned values, and
// one above 2^63-1 would turn negative in the plain conversion. Floats give no value, even 1.0.
std::optional<std::int64_t> json_integer(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    const std::uint64_t u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// A bookkeeping number the program wrote itself; anything else counts as absent.
std::int64_t entry_number(const nlohmann::json& entry, const char* key, std::int64_t fallback) {
  const auto it = entry.find(key);
  if (it == entry.end()) return fallback;
  if (auto n = json_integer(*it)) return *n;
  // Unlike json_integer this takes a float and cuts it toward zero, so 2.9 counts as 2.
  if (it->is_number_float() && std::isfinite(it->get<double>())) return static_cast<std::int64_t>(it->get<double>());
  return fallback;
}

}  // namespace

// Empty, broken and oversized text all give the same default state, so the caller cannot tell them
// apart; the passes use read_state, which also carries the unread mark.
UsageDumpState parse_dump_state(const std::string& text) {
  if (text.empty()) return {};
  JsonDocument parsed = read_json_document(text, JsonLimits{kStateFileMax_bytes, kJsonMaxDepth});
  if (!parsed.ok()) return {};
  return parse_dump_state_document(parsed.value);
}

// Keys not known here are kept in rest and written back by dump_state_json, so a load and save
// does not lose them. The outbox book and labels_prompted_ms live there.
UsageDumpState parse_dump_state_document(const nlohmann::json& doc) {
  UsageDumpState s;
  if (!doc.is_object()) return s;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& key = it.key();
    // Left out of rest because dump_state_json writes its own version number.
    if (key == "v") continue;
    if (key == "install") {
      if (it->is_string() && install_text(it->get<std::string>())) s.install = it->get<std::string>();
    } else if (key == "last_poll_ms") {
      s.last_poll_ms = json_integer(*it);
    } else if (key == "uploads_ms") {
      if (it->is_array())
        for (const auto& e : *it)
          if (auto n = json_integer(e)) s.uploads_ms.push_back(*n);
    } else {
      s.rest[key] = *it;
    }
  }
  return s;
}

// Starts from rest and then sets the known keys, so a known key in rest cannot override its field.
// An absent poll time is erased rather than written as 0.
std::string dump_state_json(const UsageDumpState& state, std::int64_t now_ms) {
  nlohmann::json doc = state.rest.is_object() ? state.rest : nlohmann::json::object();
  doc["v"] = 1;
  doc["install"] = state.install;
  if (state.last_poll_ms) doc["last_poll_ms"] = *state.last_poll_ms; else doc.erase("last_poll_ms");
  nlohmann::json uploads = nlohmann::json::array();
  // Saving is also the pruning step: a time 29 days old stays, one exactly 30 days old goes.
  for (std::int64_t t : state.uploads_ms)
    if (t > now_ms - kMonth_ms) uploads.push_back(t);
  doc["uploads_ms"] = uploads;
  // The replace handler puts a substitute for invalid UTF-8, such as in a file name used as a key,
  // where the default handler would throw.
  return doc.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string new_install_id() {
  unsigned char bytes[kInstallBytes];
  if (!os::random_bytes(bytes, sizeof bytes)) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    // High half first: byte 0xa3 becomes "a3".
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0xf]);
  }
  return id;
}

// Cuts at the last slash of either kind: "/a/b.json" gives the state file in "/a", and a bare
// "b.json" gives it in ".".
std::string usage_dump_state_path() {
  const std::string store = line_store_path();
  const std::size_t slash = store.find_last_of("\\/");
  return (slash == std::string::npos ? std::string(".") : store.substr(0, slash)) + "/" + kStateFileName;
}

// stop throws when called on the worker's own thread, and a destructor must not let that out, so
// the process ends here instead.
UsageDumpService::~UsageDumpService() {
  try {
    stop();
  } catch (...) {
    std::terminate();
  }
}

// The worker reads these options without a lock, so call this before start or after stop.
void UsageDumpService::configure(UsageDumpServiceOptions options) { o_ = std::move(options); }

// Does nothing while a worker exists, and manual_secs is then dropped as well. Both stop flags are
// cleared before the thread is created, so a service that was stopped can start again.
void UsageDumpService::start(double manual_secs) {
  if (worker_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stop_ = false;
  }
  stopping_ = false;
  worker_ = std::thread([this, manual_secs] {
    run_thread_body("usage uploader", o_.log_fn, [this, manual_secs] { worker_thread(manual_secs); });
  });
}

// stop_ wakes the waits on cv_, while the atomic stopping_ is what a running pass and the HTTP
// providers can see without the lock. Dumps in the outbox stay for a later start.
void UsageDumpService::stop() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so the worker cannot test the flag, miss the notify and then sleep its
    // full wait.
    stop_ = true;
  }
  stopping_ = true;
  cv_.notify_all();
  if (worker_.joinable()) {
    if (worker_.get_id() == std::this_thread::get_id())
      throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    worker_.join();
  }
  // Only after the join, since until then armed_ belongs to the worker.
  if (armed_ && o_.recorder) {
    o_.recorder->disarm();
    armed_ = false;
  }
}

// The exchange returns the old value, so switching off twice counts as one withdrawal. The counter
// lets a pass notice off and on again between two passes, when the flag reads the same both times.
void UsageDumpService::set_consent(bool on) {
  const bool was = consent_.exchange(on);
  if (was && !on) ++withdrawals_;
  {
    std::lock_guard lock(mutex_);
    kick_ = true;
  }
  cv_.notify_all();
}

// Replaces a run queued earlier and does not wake the worker; the next pass picks it up.
void UsageDumpService::queue_manual(double secs) {
  std::lock_guard lock(mutex_);
  manual_secs_ = secs;
}

// The first wait watches only stop_, so a consent change does not shorten it; a manual run cuts it
// from 120 to 3 seconds.
void UsageDumpService::worker_thread(double manual_secs) {
  os::lower_thread_priority(kBackgroundNice);
  std::unique_lock lock(mutex_);
  if (cv_.wait_for(lock, manual_secs > 0 ? kFirstPassWaitManual : kFirstPassWait,
                   [this] { return stop_; }))
    return;
  if (manual_secs > 0) manual_secs_ = manual_secs;
  for (;;) {
    // run_pass takes mutex_ itself, and std::mutex is not recursive, so holding it here would
    // deadlock. It also lets set_consent and stop through during a long request.
    lock.unlock();
    const std::int64_t wait_ms = std::max(run_pass(), kMinWait_ms);
    lock.lock();
    cv_.wait_for(lock, std::chrono::milliseconds(wait_ms), [this] { return stop_ || kick_; });
    if (stop_) return;
    // Cleared after the wait, not before the pass, so a consent change made during a pass starts
    // another one at once.
    kick_ = false;
  }
}

void UsageDumpService::log(const std::string& text) {
  if (o_.log_fn) o_.log_fn("usage-dump: " + text.substr(0, kMaxLogText));
}

// The flag alone misses a quick off and on: if the pass began at count 2 and the user toggles,
// consent reads true but the count is 3, and the pass still stops asking.
bool UsageDumpService::withdrawn_since_pass_start() const {
  return !consent_.load() || withdrawals_.load() != pass_withdrawals_;
}

// Collecting comes before uploading so a fresh dump goes out in the same pass, and uploading
// before polling so the gate already counts it. Without a recorder or clock the pass does nothing.
std::int64_t UsageDumpService::run_pass() {
  if (!o_.recorder || !o_.now_ms_fn) return kIdlePass_ms;
  const std::int64_t now = o_.now_ms_fn();
  const bool c = consent_.load();
  const std::uint64_t w = withdrawals_.load();
  // The first pass counts as a change, so dumps left by an earlier run are discarded if consent is
  // off at the start.
  const bool changed = !pass_seen_ || c != last_consent_ || w != seen_withdrawals_;
  const std::uint64_t old_seen = seen_withdrawals_;
  seen_withdrawals_ = w;
  pass_withdrawals_ = w;
  last_consent_ = c;
  pass_seen_ = true;
  double manual = 0;
  if (c) {
    // Whatever was recorded before the withdrawal is dropped, although consent is on again now.
    if (w != old_seen) {
      log("consent was withdrawn and given again since the last pass");
      drop_all();
    }
    if (changed) {
      log("consent on");
      next_upload_ms_ = 0;
    }
    collect_dump();
    if (now >= next_upload_ms_) upload_pass(now);
    {
      std::lock_guard lock(mutex_);
      // Taken and cleared in one locked step, so a queued run is used once. The branch without
      // consent clears it too, so giving consent later does not start an old request.
      manual = manual_secs_;
      manual_secs_ = 0;
    }
    if (manual > 0) {
      if (armed_) log("manual run ignored: a recording is already armed");
      else poll_policy(now, manual);
    } else if (!armed_ && (next_poll_ms_ < 0 || now >= next_poll_ms_)) {
      poll_policy(now, 0);
    }
    return armed_ ? kArmedPass_ms : kIdlePass_ms;
  }
  if (changed) {
    log("consent off: no config poll, no recording, no upload");
    drop_all();
  }
  {
    std::lock_guard lock(mutex_);
    manual = manual_secs_;
    manual_secs_ = 0;
  }
  if (manual > 0) log("manual run refused: no consent");
  return kIdlePass_ms;
}

// Waits until the recorder is no longer active. The dump is not handed over here: upload_pass
// finds the file in the outbox, and the 0 makes it due at once.
void UsageDumpService::collect_dump() {
  if (!armed_ || o_.recorder->active.load()) return;
  armed_ = false;
  const DumpResult r = o_.recorder->last_result();
  if (r.written) {
    log(fmt("dump written trigger=%s end=%s bytes=%llu records=%llu truncated=%d", r.trigger.c_str(),
            r.end_reason.c_str(), static_cast<unsigned long long>(r.bytes),
            static_cast<unsigned long long>(r.records), r.truncated ? 1 : 0));
    next_upload_ms_ = 0;
  } else {
    log(fmt("recording ended without a dump (error=%s)", r.error.empty() ? "none" : r.error.c_str()));
  }
}

void UsageDumpService::drop_all() {
  bool dropped = false;
  if (armed_) {
    o_.recorder->disarm();
    armed_ = false;
    dropped = true;
  }
  const std::vector<std::string> files = scan_outbox();
  for (const std::string& f : files) remove_data_file(f);
  // Only the outbox book is removed; the install id and upload times stay, so withdrawing consent
  // does not reset the month cap.
  if (!files.empty()) {
    UsageDumpState state = read_state();
    if (state.rest.contains("outbox") && !state.install.empty()) {
      state.rest.erase("outbox");
      save_state(state, o_.now_ms_fn());
    }
  }
  if (dropped || !files.empty())
    log(fmt("consent withdrawn: recording dropped=%d, %zu pending dump(s) discarded", dropped ? 1 : 0, files.size()));
}

std::vector<std::string> UsageDumpService::scan_outbox() const {
  std::vector<std::string> files;
  if (o_.outbox_dir.empty()) return files;
  for (const std::string& name : os::list_dir_names(o_.outbox_dir)) {
    if (!name.ends_with(kDumpEnding)) continue;
    const std::string path = o_.outbox_dir + "/" + name;
    if (os::file_kind(path) == os::FileKind::directory) continue;
    files.push_back(path);
  }
  // Directory order is unspecified; sorting makes uploads go in name order.
  std::sort(files.begin(), files.end());
  return files;
}

UsageDumpState UsageDumpService::read_state() {
  if (o_.state_path.empty()) return {};
  JsonDataFile file = read_json_data_file(o_.state_path, kStateFileName, kStateFileMax_bytes, KeepAside::yes);
  if (!file.note.empty()) log(file.note);
  UsageDumpState state = file.present ? parse_dump_state_document(file.doc) : UsageDumpState{};
  state.unread = file.unread;
  return state;
}

// Saves a new id at once, because daily_roll depends on it and should give the same number all
// day. If the generator fails, the id stays empty and the next load tries again.
UsageDumpState UsageDumpService::load_state(std::int64_t now) {
  UsageDumpState state = read_state();
  if (state.install.empty()) {
    state.install = new_install_id();
    if (!state.install.empty()) save_state(state, now);
  }
  return state;
}

void UsageDumpService::save_state(const UsageDumpState& state, std::int64_t now) {
  if (o_.state_path.empty() || state.unread) return;
  (void)write_file_atomic(o_.state_path, dump_state_json(state, now));
}

// Fetches the policy, asks the gate and arms on its verdict. A manual run skips spacing and gate,
// and returns before the poll time is stored, so it does not move the daily poll.
void UsageDumpService::poll_policy(std::int64_t now, double manual_secs) {
  UsageDumpState state = load_state(now);
  if (manual_secs <= 0 && !o_.force_arm && !poll_due(state.last_poll_ms, now)) {
    // Needs poll_due to be true when no time is stored, since the value is read here. A poll 5 h
    // ago puts the next one 15 h ahead.
    next_poll_ms_ = *state.last_poll_ms + kPollSpacing_ms;
    log(fmt("poll not due (last %.1f h ago, spacing %d h)",
            static_cast<double>(now - *state.last_poll_ms) / 3600000.0, kPollSpacing_h));
    return;
  }
  // A consent withdrawn earlier in this pass asks nothing more of the server.
  if (withdrawn_since_pass_start()) {
    log("poll abandoned: consent withdrawn");
    return;
  }
  const std::string url = config_url(o_.config_url_override);
  HttpResult got;
  got.error_text = "no provider";
  if (o_.http_get_fn) got = o_.http_get_fn(url);
  if (stopping_) return;  // cut short by stop: no poll happened, nothing is stored
  // Asked again because the request may have taken long enough for the user to change their mind.
  if (withdrawn_since_pass_start()) {
    log("poll abandoned: consent withdrawn");
    return;
  }
  DumpPolicy policy;
  policy.url.clear();
  if (got.ok && got.status == 200) {
    policy = parse_dump_policy(got.body);
    // A body cut at the cap is no policy: refuse it rather than read half of it.
    if (got.truncated) {
      policy = DumpPolicy{};
      policy.url = default_upload_url();
      policy.error = "bad_syntax";
    }
  } else if (got.ok) {
    policy.error = "http_" + std::to_string(got.status);
  } else {
    policy.error = "fetch_failed";
  }
  if (!policy.present)
    log(fmt("policy refused: %s (%s%s%s)", policy.error.c_str(), got.ok ? "status " : "",
            got.ok ? std::to_string(got.status).c_str() : got.error_text.c_str(),
            got.ok && got.status >= 300 && got.status < 400 ? ", redirect not followed" : ""));
  policy_ = policy;
  // Says "env" only if config_url really took the override; one it turned down is logged as
  // "default".
  const std::string source =
      !o_.config_url_override.empty() && o_.config_url_override == url ? "env" : "default";
  if (manual_secs > 0) {
    DumpPolicy copy = policy;
    // A manual run goes ahead without a usable policy, with no lead, tail or wait and the 16 MiB
    // cap.
    if (!copy.present) {
      copy.pre_s = 0;
      copy.post_s = 0;
      copy.wait_h = 0;
      copy.max_bytes = kMaxDumpBytes;
    }
    // Keeps the longer duration: 90.2 s asked against a policy of 60 gives 91, against 300 it
    // stays 300.
    copy.max_dur_s = std::max<std::int64_t>(copy.max_dur_s, static_cast<std::int64_t>(std::ceil(manual_secs)));
    log(fmt("manual run secs=%.0f cfg=%s (%s config URL)", manual_secs,
            policy.present ? "present" : policy.error.c_str(), source.c_str()));
    arm(copy, state, now, manual_secs);
    return;
  }
  const nlohmann::json outbox =
      state.rest.contains("outbox") && state.rest["outbox"].is_object() ? state.rest["outbox"] : nlohmann::json::object();
  const std::vector<std::string> files = scan_outbox();
  DumpGateInput in;
  in.upload_times = state.uploads_ms;
  // Waiting dumps count toward the quotas like sent ones: two sent and one pending put three times
  // before the gate. A file with no entry yet counts as of now.
  for (const std::string& f : files) {
    const auto e = outbox.find(file_base_name(f));
    in.upload_times.push_back(e != outbox.end() && e->is_object() ? entry_number(*e, "first_ms", now) : now);
  }
  const std::int64_t day = utc_day(now);
  in.roll = daily_roll(state.install, day);
  in.consent = true;
  in.metered = o_.is_metered_fn ? o_.is_metered_fn() : false;
  in.allows_large_transfers = o_.allows_large_transfers_fn ? o_.allows_large_transfers_fn() : false;
  in.build = o_.build;
  in.last_poll_ms = state.last_poll_ms;
  in.now_ms = now;
  in.force = o_.force_arm;
  in.policy = policy;
  const GateVerdict verdict = dump_gate(in);
  // Stored for failed fetches and refusals too, so a server that is down is asked again in about a
  // day, not on the next pass.
  state.last_poll_ms = now;
  save_state(state, now);
  const std::int64_t jitter = o_.poll_jitter_ms_fn
                                  ? o_.poll_jitter_ms_fn()
                                  : static_cast<std::int64_t>(std::floor(daily_roll(state.install, day + kRollSaltDays) *
                                                                         static_cast<double>(kJitter_ms)));
  // A roll of 0.25 gives 900000 ms of jitter, so the next poll comes 24 h 15 min from now.
  next_poll_ms_ = now + kNextPoll_ms + jitter;
  log(fmt("poll verdict=%s cfg=%s (%s config URL) uploads7d=%d/%lld (pending %zu) roll=%.3f p=%.3f metered=%d "
          "force=%d month_cap=%d",
          gate_verdict_name(verdict), policy.present ? "present" : policy.error.c_str(), source.c_str(),
          uploads_in_7d(in.upload_times, now), static_cast<long long>(policy.max_per_week), files.size(), in.roll,
          policy.p_per_day, in.metered ? 1 : 0, o_.force_arm ? 1 : 0, uploaded_within_30d(in.upload_times, now) ? 1 : 0));
  if (verdict == GateVerdict::armed) arm(policy, state, now, 0);
}

// If the recorder is busy, armed_ stays false and the run is given up, not queued.
void UsageDumpService::arm(const DumpPolicy& policy, UsageDumpState& state, std::int64_t now, double manual_secs) {
  UsageRecorder::ArmSettings s;
  s.pre_s = static_cast<double>(policy.pre_s);
  s.post_s = static_cast<double>(policy.post_s);
  s.max_dur_s = static_cast<double>(policy.max_dur_s);
  s.wait_h = policy.wait_h;
  s.max_bytes = policy.max_bytes;
  s.level = kGzipLevel;
  s.outbox_dir = o_.outbox_dir;
  s.install_id = state.install;
  s.capture_thread = o_.capture_thread;
  s.cfg = dump_policy_json(policy);
  if (manual_secs > 0) s.cfg["manual_s"] = manual_secs;
  const nlohmann::json labels = o_.labels_json_fn ? o_.labels_json_fn() : nlohmann::json();
  o_.recorder->set_labels(labels);
  if (!o_.recorder->arm(s, o_.now_us_fn ? o_.now_us_fn() : 0, manual_secs)) {
    log("arm refused: the recorder is busy");
    return;
  }
  armed_ = true;
  log(fmt("armed trigger=%s pre=%llds post=%llds max_dur=%llds wait=%.1fh max_bytes=%lld labels=%s",
          manual_secs > 0 ? "manual" : "episode", static_cast<long long>(policy.pre_s),
          static_cast<long long>(policy.post_s), static_cast<long long>(policy.max_dur_s), policy.wait_h,
          static_cast<long long>(policy.max_bytes), labels.is_null() ? "none" : "set"));
  // The mark is saved before the prompt is called, so the user is asked once per state file even
  // if the prompt fails.
  if (labels.is_null() && !state.rest.contains("labels_prompted_ms")) {
    state.rest["labels_prompted_ms"] = now;
    save_state(state, now);
    if (o_.labels_prompt_fn) o_.labels_prompt_fn();
    log("asked once for the line labels (banner)");
  }
}

// Goes through the outbox once, and the state is saved at the end with the new tries and upload
// times. After a break the entries handled so far are still saved.
void UsageDumpService::upload_pass(std::int64_t now) {
  next_upload_ms_ = kNoUpload_ms;
  const std::vector<std::string> files = scan_outbox();
  UsageDumpState state = load_state(now);
  nlohmann::json book =
      state.rest.contains("outbox") && state.rest["outbox"].is_object() ? state.rest["outbox"] : nlohmann::json::object();
  {
    // Keeps entries only for files that are still there, so the book does not grow with old names.
    nlohmann::json kept = nlohmann::json::object();
    for (const std::string& f : files) {
      const std::string name = file_base_name(f);
      if (book.contains(name)) kept[name] = book[name];
    }
    book = kept;
  }
  // Without a provider for large transfers, a metered connection defers.
  const bool deferred = o_.is_metered_fn && o_.is_metered_fn() &&
                        !(o_.allows_large_transfers_fn && o_.allows_large_transfers_fn());
  // In the first pass policy_ is still the default one, because the upload runs before the poll.
  const std::string url = upload_url(o_.upload_url_override, policy_);
  int waiting = 0, held = 0;
  bool failed = false;
  for (const std::string& f : files) {
    const std::string name = file_base_name(f);
    if (!book.contains(name) || !book[name].is_object()) book[name] = {{"first_ms", now}, {"tries", 0}};
    // This reference dies with book.erase(name), so each branch that erases leaves the iteration
    // at once.
    nlohmann::json& entry = book[name];
    const std::int64_t first = entry_number(entry, "first_ms", now);
    const std::int64_t tries = entry_number(entry, "tries", 0);
    // Tested before the deferral and the month cap, so a dump held by either still expires. The 7
    // days run from the pass that first saw the file.
    if (now - first >= kExpiry_ms) {
      const RemoveResult r = remove_data_file(f);
      book.erase(name);
      log(fmt("dump expired unsent after %d d and %d tries: %s", kExpiry_d, static_cast<int>(tries),
              remove_result_name(r)));
      continue;
    }
    // After one failure the remaining files wait without a request, and their tries do not go up.
    if (deferred || failed) {
      ++waiting;
      continue;
    }
    if (withdrawn_since_pass_start()) {
      log("upload pass stopped: consent withdrawn");
      break;
    }
    // Asked per file, not once per pass, because a success below adds a time: with three files
    // waiting, the first is sent and the other two are held.
    if (uploaded_within_30d(state.uploads_ms, now)) {
      ++waiting;
      ++held;
      continue;
    }
    const std::string bytes = read_file(f, kDumpFileMax_bytes);
    if (bytes.empty()) {
      const RemoveResult r = remove_data_file(f);
      book.erase(name);
      log(fmt("unreadable dump dropped: %s", remove_result_name(r)));
      continue;
    }
    HttpResult res;
    if (o_.http_post_fn) res = o_.http_post_fn(upload_query(url, name), bytes);
    if (stopping_ && !res.ok) break;  // cut short by stop: not a try; the next start sends it
    if (res.ok && res.status == 200 && res.body.find(kThanks) != std::string::npos) {
      state.uploads_ms.push_back(now);
      const RemoveResult r = remove_data_file(f);
      book.erase(name);
      log(fmt("upload ok bytes=%zu after %d failed tries; local copy %s", bytes.size(), static_cast<int>(tries),
              remove_result_name(r)));
      continue;
    }
    entry["tries"] = tries + 1;
    entry["last_ms"] = now;
    failed = true;
    ++waiting;
    const std::string reason = res.ok                     ? "http " + std::to_string(res.status)
                               : !res.error_text.empty() ? res.error_text
                                                          : std::string("no response");
    log(fmt("upload failed (%s) tries=%d; retry in >= %d min, give up after %d d", reason.c_str(),
            static_cast<int>(tries + 1), kRetry_min, kExpiry_d));
  }
  // The flag limits the message to one per stretch of deferral; a pass with nothing deferred
  // resets it. The month-cap message below works the same way.
  if (deferred && waiting >= 1) {
    if (!deferred_reported_)
      log(fmt("%d upload(s) deferred: metered connection (Setup allows large transfers: off)", waiting));
    deferred_reported_ = true;
  } else {
    deferred_reported_ = false;
  }
  if (held >= 1) {
    if (!held_reported_)
      log(fmt("%d upload(s) held: a dump was sent in the last %d d (month cap); it expires unsent after %d d", held,
              kMonthCap_d, kExpiry_d));
    held_reported_ = true;
  } else {
    held_reported_ = false;
  }
  // Failed, deferred and held dumps share this hour. The pass checks the time, so the retry can
  // come up to a pass spacing later.
  if (waiting >= 1) next_upload_ms_ = now + kRetry_ms;
  if (book.empty()) state.rest.erase("outbox"); else state.rest["outbox"] = book;
  // With an empty outbox nothing is written, which spares the disk a save on idle passes.
  if (!files.empty() || state.rest.contains("outbox")) save_state(state, now);
}

}  // namespace lineest

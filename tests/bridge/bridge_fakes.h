// Test doubles for the bridge: a port that records what the bridge asks of the
// window and the page, and an estimator that records the operations it receives.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/core/host_bridge.h"
#include "lineest/core/estimator.h"

// Everything the fake estimator was asked, in order, as short words.
struct EstimatorLog {
  // Arguments become part of the word, as in readTrace(1000), so one list comparison checks order
  // and values together. Plain getters such as setup() and caps() leave no entry.
  std::vector<std::string> calls;
  lineest::EstimatorCallbacks callbacks;
  lineest::Setup setup;
  lineest::Caps caps;
  lineest::AdapterInfo adapter;
  std::vector<std::string> trace = {"[08:00:00] one", "[08:00:01] two"};
  std::string store_fault;
  std::string trace_fault;
  // The counters live in the log and not in the estimator, so they can still be read after the
  // estimator is gone.
  int created = 0;
  int destroyed = 0;
};

// Keeps no state of its own: answers come from the shared log and calls go into it, so a test can
// prepare answers before the bridge creates the estimator.
class FakeEstimator final : public lineest::ILineEstimator {
 public:
  explicit FakeEstimator(std::shared_ptr<EstimatorLog> log) : log_(std::move(log)) { ++log_->created; }
  ~FakeEstimator() override { ++log_->destroyed; }
  void start(lineest::EstimatorCallbacks callbacks) override {
    // Keeps the callbacks where a test can reach them and fire them as a running estimator would.
    log_->callbacks = std::move(callbacks);
    log_->calls.push_back("start");
  }
  void stop() override { log_->calls.push_back("stop"); }
  void pressRxBurst() override { log_->calls.push_back("pressRxBurst"); }
  void pressTxBurst() override { log_->calls.push_back("pressTxBurst"); }
  void requestDeepCal() override { log_->calls.push_back("requestDeepCal"); }
  void cancel() override { log_->calls.push_back("cancel"); }
  lineest::AdapterInfo adapterInfo() override { return log_->adapter; }
  lineest::Setup setup() override { return log_->setup; }
  void setSetup(const lineest::Setup& setup) override {
    // Later setup() calls return this value, so a query after a change sees the change.
    log_->setup = setup;
    log_->calls.push_back("setSetup");
  }
  lineest::Caps caps() override { return log_->caps; }
  lineest::Caps refreshCaps(bool declined) override {
    log_->calls.push_back(std::string("refreshCaps(") + (declined ? "true" : "false") + ")");
    return log_->caps;
  }
  lineest::UsageRecorder* usageRecorder() override { return nullptr; }
  void setUploadConsent(bool consent) override {
    log_->calls.push_back(std::string("setUploadConsent(") + (consent ? "true" : "false") + ")");
  }
  // The requested count is recorded but not applied: the whole prepared trace comes back whatever
  // n is.
  std::vector<std::string> readTrace(std::size_t n) override {
    log_->calls.push_back("readTrace(" + std::to_string(n) + ")");
    return log_->trace;
  }
  void clearAll() override { log_->calls.push_back("clearAll"); }
  void clearTrace() override { log_->calls.push_back("clearTrace"); }
  std::string storeSaveFault() override { return log_->store_fault; }
  std::string traceWriteFault() override { return log_->trace_fault; }

 private:
  std::shared_ptr<EstimatorLog> log_;
};

class FakePort final : public BridgePort {
 public:
  std::vector<std::string> posts;  // page messages, as sent
  std::vector<std::string> calls;  // window and host calls, as short words
  // Filled from any thread under queue_mutex_. Nothing runs until a test calls Drain.
  std::vector<std::function<void()>> gui_queue;
  nlohmann::json prefs = nlohmann::json::object();
  std::string group = "graphs";
  bool placement_valid = false;
  bool interactive = true;
  bool tray = true;
  // Taken at construction, so the port must be built on the thread that plays the GUI thread.
  std::thread::id gui_thread = std::this_thread::get_id();
  int off_thread_calls = 0;  // calls other than PostToGui from a foreign thread
  int page_ready = 0;        // PageReady calls

  void PostToPage(const std::string& text) override {
    Touch();
    posts.push_back(text);
  }
  std::string UiSourceLabel() override { return "embedded"; }
  std::string CurrentGroup() override { return group; }
  // The call is recorded first, then the group changes, so CurrentGroup() answers with the new one
  // from here on.
  void SetCurrentGroup(const std::string& g) override { Call("SetCurrentGroup(" + g + ")"); group = g; }
  void ApplyGroupStyle() override { Call("ApplyGroupStyle"); }
  bool CurrentPlacementValid() override { return placement_valid; }
  void ApplyCurrentPlacement() override { Call("ApplyCurrentPlacement"); }
  void SavePlacement() override { Call("SavePlacement"); }
  void MoveWindowTo(int w, int h, int x, int y, bool has) override {
    Call("MoveWindowTo(" + std::to_string(w) + "," + std::to_string(h) + "," + std::to_string(x) + "," +
         std::to_string(y) + "," + (has ? "true" : "false") + ")");
  }
  void ResizeAnchored(int w, int h, const std::string& a) override {
    Call("ResizeAnchored(" + std::to_string(w) + "," + std::to_string(h) + "," + a + ")");
  }
  void ResizeForGroup(int w, int h) override {
    Call("ResizeForGroup(" + std::to_string(w) + "," + std::to_string(h) + ")");
  }
  void StartPlacementSaveTimer() override { Call("StartPlacementSaveTimer"); }
  void BeginWindowDrag() override { Call("BeginWindowDrag"); }
  void SetAlwaysOnTop(bool on) override { Call(std::string("SetAlwaysOnTop(") + (on ? "true" : "false") + ")"); }
  void HideWindowFaded() override { Call("HideWindowFaded"); }
  bool TrayShown() override { return tray; }
  void CloseHost() override { Call("CloseHost"); }
  void StopUiWatchdog() override { Call("StopUiWatchdog"); }
  nlohmann::json GeomJson() override { return {{"graphs", {{"h", 230}, {"w", 380}, {"x", 10}, {"y", 20}}}, {"panel", nullptr}}; }
  // Hands out the live object: edits by the bridge show in prefs at once, while SaveWindowJson
  // only records that a save was asked for. Access is checked for the thread but leaves no entry
  // in calls.
  nlohmann::json& Prefs() override {
    Touch();
    return prefs;
  }
  void SaveWindowJson() override { Call("SaveWindowJson"); }
  void SetAutostart(bool on) override { Call(std::string("SetAutostart(") + (on ? "true" : "false") + ")"); }
  void CopyTrace(const std::string& scope) override { Call("CopyTrace(" + scope + ")"); }
  void HostLog(const std::string& text) override { Call("HostLog(" + text + ")"); }
  void SayOnConsole(const std::string& line) override { Call("SayOnConsole(" + line + ")"); }
  // The casts cut the fraction off, so 12.9 is recorded as 12.
  void SetTrayLineValues(double rx, double tx, double rtt) override {
    Call("SetTrayLineValues(" + std::to_string(static_cast<int>(rx)) + "," + std::to_string(static_cast<int>(tx)) +
         "," + std::to_string(static_cast<int>(rtt)) + ")");
  }
  std::string UiLanguageTag() override { return "de-DE"; }
  std::string UserCountryIso2() override { return "DE"; }
  bool IsInteractiveSession() override { return interactive; }
  // Foreign threads are expected here, so it takes the lock and skips Touch.
  void PostToGui(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    gui_queue.push_back(std::move(fn));
  }
  void PageReady() override { ++page_ready; }

  // Runs what the other threads posted, as the GTK loop would.
  void Drain() {
    // The queue is swapped out under the lock and run without it. A function that posts again
    // would otherwise lock the same mutex twice; its post now waits for the next Drain.
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      batch.swap(gui_queue);
    }
    for (auto& fn : batch) fn();
  }
  std::size_t Queued() {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    return gui_queue.size();
  }
  std::vector<std::string> PostTypes() const {
    std::vector<std::string> types;
    for (const auto& p : posts) {
      // Parsing with exceptions off turns bad text into a discarded value, which is no object and
      // so is listed as "?".
      const auto j = nlohmann::json::parse(p, nullptr, false);
      types.push_back(j.is_object() && j.contains("type") ? j["type"].get<std::string>() : "?");
    }
    return types;
  }
  // Forgets recorded traffic only; prefs, group, queued functions and the counters stay.
  void Clear() {
    posts.clear();
    calls.clear();
  }

 private:
  void Touch() {
    // Counts the wrong thread instead of failing at once, so a test can check the total at its
    // end.
    if (std::this_thread::get_id() != gui_thread) ++off_thread_calls;
  }
  void Call(const std::string& what) {
    Touch();
    calls.push_back(what);
  }
  std::mutex queue_mutex_;
};

// A bridge wired to fakes; worker threads run inline unless told to fail.
struct BridgeRig {
  // Declared before the bridge, which refers to it: members are destroyed in reverse order, so the
  // bridge goes first while the port still exists.
  FakePort port;
  std::shared_ptr<EstimatorLog> est = std::make_shared<EstimatorLog>();
  std::vector<bool> grant_requests;  // what request_group_change was asked
  int grant_answer = kGrantDone;
  // Read through this at each call, so a test may change this field and the two beside it after
  // the rig is built.
  bool in_group = false;
  bool threads_fail = false;
  std::unique_ptr<HostBridge> bridge;

  explicit BridgeRig(bool accepted = true) {
    // Stands for terms accepted in an earlier run; without it prefs stays an empty object, as on a
    // first run.
    if (accepted) port.prefs = {{"consent", {{"licenseAccepted", true}, {"dumpUpload", false}, {"version", 1}}}};
    // Starts from the default operations, so those not replaced below keep their real behaviour.
    GroupGrantOps ops = DefaultGroupGrantOps();
    ops.is_user_in_group = [this] { return in_group; };
    ops.request_group_change = [this](bool grant) {
      grant_requests.push_back(grant);
      return grant_answer;
    };
    // The factory captures this copy of the pointer and not the rig, so each estimator shares
    // ownership of the log.
    auto log = est;
    bridge = std::make_unique<HostBridge>(
        port, lineest::Config{},
        [log](const lineest::Config&) { return std::make_unique<FakeEstimator>(log); }, ops,
        [this](std::function<void()> fn) {
          if (threads_fail) return false;
          // Joining at once finishes the work before the call returns, yet it still runs under a
          // foreign thread id, so Touch notices port calls made from it.
          std::thread(std::move(fn)).join();
          return true;
        });
  }
  // dump() throws on strings that are not valid UTF-8; such messages must be serialized by the
  // test and given to HandleWebMessage directly.
  void Send(const nlohmann::json& message) { bridge->HandleWebMessage(message.dump()); }
  // Brings the rig to the state after a page load, then drops the start-up traffic so that a test
  // sees only its own. The created counter is kept.
  void Started() {
    Send({{"type", "ui-ready"}});
    port.Clear();
    est->calls.clear();
  }
};

// The host side of the page protocol and the estimator's wiring, free of GTK:
// HostBridge dispatches every page-to-host message to its action, builds every
// host-to-page push, owns the one estimator (created on "ui-ready" or by the UI
// watchdog, stopped at tear-down) and runs the group-grant road. It reaches the
// window, the preferences and the GTK loop only through BridgePort, so tests drive
// it with a recording port and a fake estimator.
//
// Threads: every method runs on the GUI thread. The estimator's callbacks run on
// its threads; they copy what they carry into a closure and hand it to
// BridgePort::PostToGui, which runs it on the GUI thread or, after the window has
// gone, drops it (freeing the copy).
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "lineest/core/config.h"
#include "lineest/core/estimator.h"

// What the bridge needs of the rest of the host (the window helper's functions and
// the web view). All calls on the GUI thread, except PostToGui (any thread).
class BridgePort {
 public:
  virtual ~BridgePort() = default;
  // The page: one message text; dropped while no web view exists.
  virtual void PostToPage(const std::string& json_text) = 0;
  virtual std::string UiSourceLabel() = 0;
  // Window, groups and placements.
  virtual std::string CurrentGroup() = 0;
  virtual void SetCurrentGroup(const std::string& group) = 0;
  virtual void ApplyGroupStyle() = 0;
  virtual bool CurrentPlacementValid() = 0;
  // A group switch: the current group's saved placement, or w x h anchored at
  // the bottom-right; either grows the window once the page has been painted at
  // the new size.
  virtual void ApplyCurrentPlacement() = 0;
  virtual void ResizeForGroup(int w, int h) = 0;
  virtual void SavePlacement() = 0;
  virtual void MoveWindowTo(int w, int h, int x, int y, bool has_position) = 0;
  virtual void ResizeAnchored(int w, int h, const std::string& anchor) = 0;
  virtual void StartPlacementSaveTimer() = 0;
  virtual void BeginWindowDrag() = 0;
  virtual void SetAlwaysOnTop(bool on) = 0;
  virtual void HideWindowFaded() = 0;
  // False when no tray icon can show: the page's close button then minimises.
  virtual bool TrayShown() { return true; }
  // {"file", "program"} of the login start entry, or null.
  virtual nlohmann::json AutostartWhere() { return nullptr; }
  virtual void CloseHost() = 0;
  virtual void StopUiWatchdog() = 0;
  // {"graphs": placement or null, "panel": placement or null}
  virtual nlohmann::json GeomJson() = 0;
  // The preference document and window.json.
  virtual nlohmann::json& Prefs() = 0;
  virtual void SaveWindowJson() = 0;
  // Other host services.
  virtual void SetAutostart(bool on) = 0;
  virtual void CopyTrace(const std::string& scope) = 0;
  virtual void HostLog(const std::string& text) = 0;
  // One line on the program's standard error (what a user who started it from a
  // terminal, or the session's log, should read).
  virtual void SayOnConsole(const std::string& line) = 0;
  virtual void SetTrayLineValues(double max_rx_kbps, double max_tx_kbps, double min_rtt_ms) = 0;
  // The user's language tag and home country ("" when unknown).
  virtual std::string UiLanguageTag() = 0;
  virtual std::string UserCountryIso2() = 0;
  // A session the user sees (a display is open).
  virtual bool IsInteractiveSession() = 0;
  // Runs fn on the GUI thread; safe from any thread; dropped after tear-down.
  virtual void PostToGui(std::function<void()> fn) = 0;
  // A page that (re)loaded has been answered ("config", "locale" and the telemetry
  // the host kept): a web view held back while it loaded may show it now.
  virtual void PageReady() {}
};

// The telemetry the host keeps for the page: the charts' five minutes at one
// sample a second. A page that reloads gets them again; a page that was not
// shown gets the ones it missed before it shows.
inline constexpr std::size_t kTelemetryKept = 300;

// The road to the group that grants the per-flow capture, as the capture
// subsystem offers it; without that subsystem the defaults answer its own
// failure outcomes (not a member, change failed).
struct GroupGrantOps {
  // should_prompt(user_enabled, active_or_pending, allowed, interactive, already_asked)
  std::function<bool(bool, bool, bool, bool, bool)> should_prompt;
  std::function<bool()> is_user_in_group;
  // 0 done, 1 declined by the user, 2 failed. Blocks (runs on the worker thread).
  std::function<int(bool grant)> request_group_change;
};
GroupGrantOps DefaultGroupGrantOps();

// The grant result values.
inline constexpr int kGrantDone = 0;
inline constexpr int kGrantDeclined = 1;
inline constexpr int kGrantFailed = 2;

// True when the stored consent record says the terms were accepted.
bool TermsAccepted(const nlohmann::json& prefs);

class HostBridge {
 public:
  using EstimatorFactory = std::function<std::unique_ptr<lineest::ILineEstimator>(const lineest::Config&)>;
  // Starts a detached worker thread running fn; false when no thread could be made.
  using ThreadStarter = std::function<bool(std::function<void()>)>;

  HostBridge(BridgePort& port, lineest::Config config, EstimatorFactory factory, GroupGrantOps grant,
             ThreadStarter start_thread);
  ~HostBridge();

  // Page to host: one message's JSON text. Never throws.
  void HandleWebMessage(const std::string& json_text);

  // The estimator.
  void StartEstimator();
  // The UI watchdog: no "ui-ready" came in time. Traces what happens (a headless
  // start, or the wait for the terms) and starts when it may.
  void StartFromWatchdog();
  void StopEstimator();
  void CancelEstimator();
  void HandUploadConsent(bool allowed);
  bool HasEstimator() const { return estimator_ != nullptr; }

  // Host to page.
  void PushConfig();
  void PushLocale();
  void PushAdapterInfo();
  void PushSetup();
  void PushCaps();
  void PushTrace();
  void PushTraceCopied(const std::string& scope, int lines);
  void PushShowScreen(const std::string& screen);
  void PushDpiChanged(double scale);
  nlohmann::json CapsJson();

  // Whether the page is shown (the web view renders). While it is not, samples
  // are kept and not posted, and so are the tray's screen request and the
  // line-labels prompt; showing it again posts what it missed, in order.
  void SetPageShown(bool shown);

  // What the estimator's threads hand over, run on the GUI thread.
  void OnSample(const lineest::Sample& sample);
  void OnTraceText(const std::string& text);
  void OnGrantResult(int result);
  void OnCapsChanged();
  void OnUsageLabelsPrompt();

  void HandleElevateRequest(bool on);

 private:
  void Post(const nlohmann::json& message);
  void OnSwitchGroup(const nlohmann::json& m);
  void OnSetWindow(const nlohmann::json& m);
  void OnSetAutostart(bool on);
  void OnConsent(const nlohmann::json& m);
  void OnSetSetup(const nlohmann::json& m);
  bool BurstAllowed() const;

  BridgePort& port_;
  lineest::Config config_;
  EstimatorFactory factory_;
  GroupGrantOps grant_;
  ThreadStarter start_thread_;
  std::unique_ptr<lineest::ILineEstimator> estimator_;
  bool start_requested_ = false;  // "ui-ready" or the watchdog asked while the terms were open
  bool stopped_ = false;          // tear-down ran: never created again
  bool grant_asked_ = false;
  bool revoke_started_ = false;
  // The sign-in start entry: the terms were accepted when the first "ui-ready" of
  // this run arrived, and whether a "set-autostart" came since the latest one.
  bool ui_ready_seen_ = false;
  bool page_message_refusal_traced_ = false;
  bool terms_accepted_at_start_ = false;
  bool autostart_since_ui_ready_ = false;
  // The line store's save fault and the trace's write fault as the page last
  // got them in "setup"; the trace fault as standard error last got it.
  bool setup_pushed_ = false;
  std::string pushed_store_fault_;
  std::string pushed_trace_fault_;
  std::string said_trace_fault_;
  // The newest "telemetry" texts (at most kTelemetryKept), and how many of the
  // newest of them the page has not been given yet.
  std::deque<std::string> telemetry_kept_;
  std::size_t telemetry_held_ = 0;
  bool page_shown_ = true;
  // Asked for while the page was not shown (a page being loaded again would lose them).
  std::string held_screen_;
  bool held_labels_prompt_ = false;
  void PostHeldNotices();
};

// Parses a page message: the object, or an empty object for anything else. A
// message above the size cap (1 MiB) or nested too deep gives the empty object
// and, when refusal is given, its trace sentence.
nlohmann::json ParseWebMessage(const std::string& json_text, std::string* refusal = nullptr);

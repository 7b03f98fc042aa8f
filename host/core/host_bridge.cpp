// The page protocol's dispatcher, the pushes and the estimator's wiring.
#include "host/core/host_bridge.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "host/core/host_json.h"
#include "host/core/page_messages.h"
#include "host/core/setup_message.h"
#include "host/core/window_json.h"
#include "lineest/base/json_document.h"
#include "lineest/capture/capture_access.h"

using nlohmann::json;

namespace {

constexpr int kDefaultWindowW = 380;  // the graphs widget's default size, 96-DPI units
constexpr int kDefaultWindowH = 230;
constexpr std::size_t kTraceLinesMax = 1000;  // "trace" carries at most this many lines
// The largest message the page sends is "set-config" with the preferences, a few KiB.
const lineest::JsonLimits kPageMessageLimits{1u << 20, lineest::kJsonMaxDepth};
constexpr const char* kTermsWaitLine =
    "[startup] the terms are not accepted yet - the estimator starts once they are";
constexpr const char* kHeadlessStartLine =
    "[startup] ui-ready never arrived (WebKitGTK failed or non-interactive session) - starting estimator headless";
constexpr const char* kHeadlessTermsWaitLine =
    "[startup] ui-ready never arrived (WebKitGTK failed or non-interactive session) - the terms are not accepted "
    "yet: waiting for them before starting the estimator";

}  // namespace

GroupGrantOps DefaultGroupGrantOps() {
  GroupGrantOps ops;
  ops.should_prompt = [](bool user_enabled, bool active_or_pending, bool allowed, bool interactive,
                         bool already_asked) {
    return user_enabled && allowed && interactive && !already_asked && !active_or_pending;
  };
  ops.is_user_in_group = [] { return lineest::is_user_in_capture_group(); };
  ops.request_group_change = [](bool grant) { return lineest::request_group_change(grant); };
  return ops;
}

bool TermsAccepted(const json& prefs) {
  return prefs.is_object() && prefs.contains("consent") && JBool(prefs["consent"], "licenseAccepted", false);
}

json ParseWebMessage(const std::string& json_text, std::string* refusal) {
  lineest::JsonDocument doc = lineest::read_json_document(json_text, kPageMessageLimits);
  if (!doc.ok()) {
    // A text that is not JSON is ignored like any message of no known type; a
    // message over a limit is refused with a trace sentence.
    if (refusal != nullptr && doc.refusal != lineest::JsonRefusal::not_json) {
      *refusal = lineest::json_refusal_line("page message", doc.refusal, kPageMessageLimits);
    }
    return json::object();
  }
  if (!doc.value.is_object()) return json::object();
  return std::move(doc.value);  // moved: a copy would walk the whole tree again
}

HostBridge::HostBridge(BridgePort& port, lineest::Config config, EstimatorFactory factory, GroupGrantOps grant,
                       ThreadStarter start_thread)
    : port_(port),
      config_(std::move(config)),
      factory_(std::move(factory)),
      grant_(std::move(grant)),
      start_thread_(std::move(start_thread)) {}

HostBridge::~HostBridge() { StopEstimator(); }

void HostBridge::Post(const json& message) { port_.PostToPage(DumpMessage(message)); }

// ---- page to host ----

void HostBridge::HandleWebMessage(const std::string& json_text) {
  try {
    std::string refusal;
    const json m = ParseWebMessage(json_text, &refusal);
    if (!refusal.empty()) {
      // Traced once: a page that keeps sending such messages must not flood the trace.
      if (!page_message_refusal_traced_) port_.HostLog(refusal);
      page_message_refusal_traced_ = true;
      return;
    }
    const std::string type = JStr(m, "type", "");
    if (type == "ui-ready") {
      if (!ui_ready_seen_) {
        ui_ready_seen_ = true;
        terms_accepted_at_start_ = TermsAccepted(port_.Prefs());
      }
      autostart_since_ui_ready_ = false;
      PushConfig();
      PushLocale();
      // A reloaded page starts with empty charts: it gets the kept samples again.
      for (const std::string& text : telemetry_kept_) port_.PostToPage(text);
      telemetry_held_ = 0;
      PostHeldNotices();
      port_.PageReady();
      StartEstimator();
    } else if (type == "set-config") {
      if (m.contains("prefs") && m["prefs"].is_object()) {
        port_.Prefs() = m["prefs"];
        port_.SaveWindowJson();
        HandUploadConsent(UsageUploadAllowed(port_.Prefs()));
      }
    } else if (type == "switch-group") {
      OnSwitchGroup(m);
    } else if (type == "drag-start") {
      port_.BeginWindowDrag();
    } else if (type == "set-window") {
      OnSetWindow(m);
    } else if (type == "set-always-on-top") {
      port_.SetAlwaysOnTop(JBool(m, "on", true));
    } else if (type == "minimize") {
      port_.HideWindowFaded();
    } else if (type == "close") {
      port_.CloseHost();
    } else if (type == "consent") {
      OnConsent(m);
    } else if (type == "rx-burst") {
      if (BurstAllowed()) estimator_->pressRxBurst();
    } else if (type == "tx-burst") {
      if (BurstAllowed()) estimator_->pressTxBurst();
    } else if (type == "deep-cal") {
      if (BurstAllowed()) estimator_->requestDeepCal();
    } else if (type == "query-adapter") {
      PushAdapterInfo();
    } else if (type == "query-setup") {
      PushSetup();
    } else if (type == "set-setup") {
      OnSetSetup(m);
    } else if (type == "elevate-request") {
      HandleElevateRequest(JBool(m, "on", true));
    } else if (type == "set-autostart") {
      OnSetAutostart(JBool(m, "on", true));
    } else if (type == "read-trace") {
      PushTrace();
    } else if (type == "copy-trace") {
      port_.CopyTrace(JStr(m, "scope", "") == "today" ? "today" : "all");
    } else if (type == "clear-all") {
      if (estimator_) estimator_->clearAll();
    } else if (type == "clear-trace") {
      if (estimator_) {
        estimator_->clearTrace();
        PushTrace();
      }
    }
  } catch (const std::exception&) {
    // A message never takes the host down; its action is simply not carried out.
  }
}

bool HostBridge::BurstAllowed() const { return estimator_ != nullptr && TermsAccepted(port_.Prefs()); }

void HostBridge::OnSwitchGroup(const json& m) {
  port_.SavePlacement();
  port_.SetCurrentGroup(JStr(m, "group", "") == "panel" ? "panel" : "graphs");
  port_.ApplyGroupStyle();
  if (port_.CurrentPlacementValid()) {
    port_.ApplyCurrentPlacement();
  } else {
    port_.ResizeForGroup(RoundToInt(JNum(m, "defW", kDefaultWindowW)), RoundToInt(JNum(m, "defH", kDefaultWindowH)));
  }
  port_.StartPlacementSaveTimer();
}

void HostBridge::OnSetAutostart(bool on) {
  // Every page load with the terms accepted repeats the stored choice once (its
  // first "set-autostart"). That repeat never writes the entry: it is written only
  // by a later toggle or when the terms are first accepted in this run, so an entry
  // the user removed through the desktop's own start-up settings stays removed.
  const bool startup_repeat = terms_accepted_at_start_ && !autostart_since_ui_ready_;
  autostart_since_ui_ready_ = true;
  if (on && startup_repeat) return;
  port_.SetAutostart(on);
}

void HostBridge::OnSetWindow(const json& m) {
  const int w = RoundToInt(JNum(m, "w", kDefaultWindowW));
  const int h = RoundToInt(JNum(m, "h", kDefaultWindowH));
  const std::string group = JStr(m, "group", "");
  if (group == "graphs" || group == "panel") port_.SetCurrentGroup(group);
  port_.ApplyGroupStyle();
  const std::string anchor = JStr(m, "anchor", "");
  if (!anchor.empty()) {
    port_.ResizeAnchored(w, h, anchor);
  } else {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double x = JNum(m, "x", nan);
    const double y = JNum(m, "y", nan);
    const bool has_position = !std::isnan(x) && !std::isnan(y);
    port_.MoveWindowTo(w, h, has_position ? RoundToInt(x) : 0, has_position ? RoundToInt(y) : 0, has_position);
  }
  port_.StartPlacementSaveTimer();
}

void HostBridge::OnConsent(const json& m) {
  json& prefs = port_.Prefs();
  if (!prefs.is_object()) prefs = json::object();
  json record = prefs.contains("consent") && prefs["consent"].is_object() ? prefs["consent"] : json::object();
  for (const char* key : {"licenseAccepted", "telemetry", "dumpUpload"}) {
    if (m.contains(key) && m[key].is_boolean()) record[key] = m[key];
  }
  if (m.contains("version")) record["version"] = m["version"];
  // An acceptance records the build it was given in.
  if (JBool(m, "licenseAccepted", false)) record["build"] = kBuildNumber;
  prefs["consent"] = record;
  port_.SaveWindowJson();
  HandUploadConsent(UsageUploadAllowed(prefs));
  // The estimator waited for the terms: start it now.
  if (start_requested_ && !estimator_ && TermsAccepted(prefs)) StartEstimator();
}

void HostBridge::OnSetSetup(const json& m) {
  if (!estimator_) return;
  const json incoming = m.contains("setup") && m["setup"].is_object() ? m["setup"] : json::object();
  const lineest::Setup current = estimator_->setup();
  const lineest::Setup next = ApplySetupMessage(incoming, current);
  estimator_->setSetup(next);
  if (next.etw_elevate != current.etw_elevate) {
    estimator_->refreshCaps(false);
    PushCaps();
  }
}

// ---- the estimator ----

void HostBridge::StartEstimator() {
  if (estimator_ || stopped_) return;
  port_.StopUiWatchdog();
  if (!TermsAccepted(port_.Prefs())) {
    // No probe, burst or flood before the user accepted the terms.
    if (!start_requested_) port_.HostLog(kTermsWaitLine);
    start_requested_ = true;
    return;
  }
  start_requested_ = false;
  estimator_ = factory_(config_);
  if (!estimator_) return;
  lineest::EstimatorCallbacks callbacks;
  BridgePort* port = &port_;
  callbacks.on_sample = [this, port](const lineest::Sample& sample) {
    port->PostToGui([this, copy = sample] { OnSample(copy); });
  };
  callbacks.on_log = [this, port](const std::string& text) {
    port->PostToGui([this, copy = text] { OnTraceText(copy); });
  };
  callbacks.on_caps_changed = [this, port] { port->PostToGui([this] { OnCapsChanged(); }); };
  callbacks.on_usage_labels_prompt = [this, port] { port->PostToGui([this] { OnUsageLabelsPrompt(); }); };
  estimator_->setUploadConsent(UsageUploadAllowed(port_.Prefs()));
  estimator_->start(std::move(callbacks));
}

void HostBridge::StartFromWatchdog() {
  if (estimator_ || stopped_) return;
  if (TermsAccepted(port_.Prefs())) {
    port_.HostLog(kHeadlessStartLine);
  } else if (!start_requested_) {
    // Said here instead of StartEstimator's own line: one line that tells what happens.
    port_.HostLog(kHeadlessTermsWaitLine);
    start_requested_ = true;
  }
  StartEstimator();
}

void HostBridge::StopEstimator() {
  stopped_ = true;
  if (!estimator_) return;
  estimator_->stop();
  std::unique_ptr<lineest::ILineEstimator> gone = std::move(estimator_);
  gone.reset();
}

void HostBridge::CancelEstimator() {
  if (estimator_) estimator_->cancel();
}

void HostBridge::HandUploadConsent(bool allowed) {
  if (estimator_) estimator_->setUploadConsent(allowed);
}

void HostBridge::SetPageShown(bool shown) {
  if (shown && !page_shown_) {
    const std::size_t held = std::min(telemetry_held_, telemetry_kept_.size());
    for (std::size_t i = telemetry_kept_.size() - held; i < telemetry_kept_.size(); ++i) {
      port_.PostToPage(telemetry_kept_[i]);
    }
    telemetry_held_ = 0;
    PostHeldNotices();
  }
  page_shown_ = shown;
}

void HostBridge::PostHeldNotices() {
  if (!held_screen_.empty()) port_.PostToPage(ShowScreenText(held_screen_));
  if (held_labels_prompt_) port_.PostToPage(UsageLabelsPromptText());
  held_screen_.clear();
  held_labels_prompt_ = false;
}

void HostBridge::OnSample(const lineest::Sample& sample) {
  port_.SetTrayLineValues(sample.max_rx, sample.max_tx, sample.min_rtt);
  telemetry_kept_.push_back(DumpMessage(lineest::telemetry_json(sample)));
  if (telemetry_kept_.size() > kTelemetryKept) telemetry_kept_.pop_front();
  if (page_shown_) {
    port_.PostToPage(telemetry_kept_.back());
  } else {
    ++telemetry_held_;  // a page that does not render draws nothing: it gets them before it shows
  }
  // A store save that starts or stops failing reaches a page that holds the
  // setup record with the next sample (a message of its own, so the settings the
  // page is editing are not replaced); a page that never asked learns it from "setup".
  if (setup_pushed_ && estimator_) {
    std::string fault = estimator_->storeSaveFault();
    if (fault != pushed_store_fault_) {
      pushed_store_fault_ = std::move(fault);
      Post(StoreFaultMessage(pushed_store_fault_));
    }
  }
  // Trace lines that stop reaching trace.txt: said once on standard error (the
  // trace itself cannot hold it) and shown on the setup screen the same way.
  if (estimator_) {
    std::string fault = estimator_->traceWriteFault();
    if (fault != said_trace_fault_) {
      if (!fault.empty()) port_.SayOnConsole("teqo_ledrix: " + fault + "; trace lines are not being kept");
      said_trace_fault_ = fault;
    }
    if (setup_pushed_ && fault != pushed_trace_fault_) {
      pushed_trace_fault_ = std::move(fault);
      Post(TraceFaultMessage(pushed_trace_fault_));
    }
  }
}

void HostBridge::OnTraceText(const std::string& text) { Post(TraceAppendMessage(text)); }

void HostBridge::OnGrantResult(int result) {
  if (estimator_) estimator_->refreshCaps(result == kGrantDeclined);
  PushCaps();
}

void HostBridge::OnCapsChanged() { PushCaps(); }

void HostBridge::OnUsageLabelsPrompt() {
  if (page_shown_) port_.PostToPage(UsageLabelsPromptText());
  else held_labels_prompt_ = true;  // asked once ever: it must not be lost with a page that is let go
}

void HostBridge::HandleElevateRequest(bool on) {
  if (!estimator_) return;
  if (!port_.IsInteractiveSession()) {
    PushCaps();
    return;
  }
  if (on) {
    const lineest::Caps caps = estimator_->caps();
    const lineest::Setup settings = estimator_->setup();
    const bool active_or_pending = caps.etw_tier == "on" || caps.etw_tier == "pending";
    if (!grant_.should_prompt(settings.etw_elevate, active_or_pending, true, port_.IsInteractiveSession(),
                              grant_asked_)) {
      PushCaps();
      return;
    }
    grant_asked_ = true;
  } else {
    if (revoke_started_) {
      PushCaps();
      return;
    }
    revoke_started_ = true;
  }
  // The worker only blocks on the helper and posts its result back.
  BridgePort* port = &port_;
  GroupGrantOps ops = grant_;
  const bool started = start_thread_([this, port, ops, on] {
    int result = kGrantDone;
    if (on || ops.is_user_in_group()) result = ops.request_group_change(on);
    port->PostToGui([this, result] { OnGrantResult(result); });
  });
  // Without a worker the change failed; the page still gets its answer.
  if (!started) OnGrantResult(kGrantFailed);
}

// ---- host to page ----

void HostBridge::PushConfig() {
  Post(ConfigMessage(port_.Prefs(), port_.GeomJson(), port_.CurrentGroup(), port_.UiSourceLabel(), port_.TrayShown(),
                     port_.AutostartWhere()));
}

void HostBridge::PushLocale() { Post(LocaleMessage(port_.UiLanguageTag(), port_.UserCountryIso2())); }

void HostBridge::PushAdapterInfo() {
  if (estimator_) Post(lineest::adapter_info_json(estimator_->adapterInfo()));
}

json HostBridge::CapsJson() { return lineest::caps_json(estimator_ ? estimator_->caps() : lineest::Caps{}); }

void HostBridge::PushCaps() { Post({{"type", "caps"}, {"caps", CapsJson()}}); }

void HostBridge::PushSetup() {
  if (!estimator_) return;
  const lineest::Setup setup = estimator_->setup();
  setup_pushed_ = true;
  pushed_store_fault_ = estimator_->storeSaveFault();
  pushed_trace_fault_ = estimator_->traceWriteFault();
  Post({{"type", "setup"},
        {"caps", CapsJson()},
        {"version", {{"name", kVersionText}, {"build", kBuildNumber}}},
        {"setup", SetupRecordJson(setup)},
        {"store_fault", StoreFaultValue(pushed_store_fault_)},
        {"trace_fault", StoreFaultValue(pushed_trace_fault_)}});
}

void HostBridge::PushTrace() {
  if (estimator_) Post(TraceMessage(estimator_->readTrace(kTraceLinesMax)));
}

void HostBridge::PushTraceCopied(const std::string& scope, int lines) { Post(TraceCopiedMessage(scope, lines)); }

void HostBridge::PushShowScreen(const std::string& screen) {
  if (page_shown_) port_.PostToPage(ShowScreenText(screen));
  else held_screen_ = screen;  // the page is coming back (loaded again): it shows that screen once answered
}

void HostBridge::PushDpiChanged(double scale) { port_.PostToPage(DpiChangedText(scale)); }

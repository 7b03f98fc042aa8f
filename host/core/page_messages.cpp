// Building the host-to-page messages.
#include "host/core/page_messages.h"

#include "host/core/window_json.h"

#include <cmath>
#include <cstdio>

using nlohmann::json;

namespace {
constexpr std::size_t kDpiTextMaxChars = 96;  // the fixed "dpi-changed" text's buffer
}  // namespace

std::string DumpMessage(const json& message) {
  try {
    return message.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const json::exception&) {
    return "{}";
  }
}

// The platform and the window corner style the page knows ("rounded" or "square"):
// this host runs on Linux and asks for the rounded panel (the window falls back to
// square corners itself where no compositor can show translucency).
std::string HostReadyText() { return R"({"type":"host-ready","platform":"linux","corner":"rounded"})"; }

std::string ShowScreenText(const std::string& screen) {
  return R"({"type":"show-screen","screen":)" + DumpMessage(json(screen)) + "}";
}

std::string DpiChangedText(double dpr) {
  char text[kDpiTextMaxChars];
  std::snprintf(text, sizeof text, R"({"type":"dpi-changed","dpr":%.3f})", std::isfinite(dpr) ? dpr : 1.0);
  return text;
}

std::string UsageLabelsPromptText() { return R"({"type":"usage-labels-prompt"})"; }

json ConfigMessage(const json& prefs, const json& geom, const std::string& group, const std::string& assets_label,
                   bool tray, const json& autostart) {
  json m = {{"type", "config"}, {"prefs", prefs},          {"geom", geom},          {"group", group},
            {"assets", assets_label}, {"build", kBuildNumber}, {"tray", tray}};
  if (autostart.is_object()) m["autostart"] = autostart;
  return m;
}

json LocaleMessage(const std::string& ui_lang, const std::string& country) {
  return {{"type", "locale"}, {"ui_lang", ui_lang}, {"country", country}};
}

json TraceAppendMessage(const std::string& line) { return {{"type", "trace-append"}, {"line", line}}; }

json TraceMessage(const std::vector<std::string>& lines) { return {{"type", "trace"}, {"lines", lines}}; }

json StoreFaultValue(const std::string& fault) { return fault.empty() ? json(nullptr) : json(fault); }

json StoreFaultMessage(const std::string& fault) { return {{"type", "store-fault"}, {"fault", StoreFaultValue(fault)}}; }

json TraceFaultMessage(const std::string& fault) { return {{"type", "trace-fault"}, {"fault", StoreFaultValue(fault)}}; }

json TraceCopiedMessage(const std::string& scope, int lines) {
  return {{"type", "trace-copied"}, {"scope", scope}, {"lines", lines}};
}

// Reading and writing window.json.
#include "host/core/window_json.h"

#include "host/core/host_json.h"
#include "lineest/base/json_document.h"
#include "lineest/store/files.h"
#include "lineest/store/json_data_file.h"

nlohmann::json PlacementToJson(const WindowPlacement& p) {
  if (!p.valid) return nullptr;
  return nlohmann::json{{"x", p.x}, {"y", p.y}, {"w", p.w}, {"h", p.h}};
}

WindowPlacement PlacementFromJson(const nlohmann::json& v) {
  WindowPlacement p;
  if (!v.is_object()) return p;
  p.x = RoundToInt(JNum(v, "x", 0));
  p.y = RoundToInt(JNum(v, "y", 0));
  p.w = RoundToInt(JNum(v, "w", 0));
  p.h = RoundToInt(JNum(v, "h", 0));
  p.valid = PlacementSizeValid(p.w, p.h);
  return p;
}

void ParseWindowJson(const std::string& text, WindowJsonState& state) {
  const lineest::JsonDocument doc =
      lineest::read_json_document(text, lineest::JsonLimits{lineest::kWindowFileMax_bytes, lineest::kJsonMaxDepth});
  ApplyWindowJson(doc.value, state);
}

void ApplyWindowJson(const nlohmann::json& doc, WindowJsonState& state) {
  if (!doc.is_object()) return;  // also the discarded value of a text that does not parse
  bool have_prefs = false;
  if (const auto it = doc.find("prefs"); it != doc.end() && it->is_object()) {
    state.prefs = *it;
    have_prefs = true;
  }
  if (const auto it = doc.find("graphs"); it != doc.end()) state.graphs = PlacementFromJson(*it);
  if (const auto it = doc.find("panel"); it != doc.end()) state.panel = PlacementFromJson(*it);
  const std::string group = JStr(doc, "group", "");
  if (group == "graphs" || group == "panel") state.group = group;
  if (!have_prefs) {
    // The older layout kept a single placement at the top level.
    WindowPlacement old;
    old.x = RoundToInt(JNum(doc, "x", 0));
    old.y = RoundToInt(JNum(doc, "y", 0));
    old.w = RoundToInt(JNum(doc, "w", 0));
    old.h = RoundToInt(JNum(doc, "h", 0));
    old.valid = PlacementSizeValid(old.w, old.h);
    if (old.valid) {
      state.graphs = old;
      state.panel = old;
    }
  }
}

std::string SerializeWindowJson(const WindowJsonState& state) {
  const nlohmann::json doc{{"prefs", state.prefs},
                           {"graphs", PlacementToJson(state.graphs)},
                           {"panel", PlacementToJson(state.panel)},
                           {"group", state.group}};
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

namespace {

using lineest::json_type_fault;

// A member that is there and not null but of another type than wanted ("" when fine).
std::string MemberFault(const nlohmann::json& object, const std::string& where, const char* key,
                        bool (nlohmann::json::*is_wanted)() const noexcept, const char* wanted) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null() || ((*it).*is_wanted)()) return {};
  return json_type_fault(where + key, *it, wanted);
}

std::string PlacementFault(const nlohmann::json& object, const std::string& where) {
  for (const char* key : {"x", "y", "w", "h"}) {
    if (std::string fault = MemberFault(object, where, key, &nlohmann::json::is_number, "a number"); !fault.empty())
      return fault;
  }
  return {};
}

}  // namespace

std::string WindowJsonTypeFault(const nlohmann::json& doc) {
  if (!doc.is_object()) return {};
  using J = nlohmann::json;
  std::string fault = MemberFault(doc, "", "prefs", &J::is_object, "an object");
  if (fault.empty()) fault = MemberFault(doc, "", "group", &J::is_string, "a string");
  for (const char* group : {"graphs", "panel"}) {
    if (!fault.empty()) return fault;
    fault = MemberFault(doc, "", group, &J::is_object, "an object");
    if (fault.empty() && doc.contains(group) && doc[group].is_object())
      fault = PlacementFault(doc[group], std::string(group) + ".");
  }
  if (fault.empty()) fault = PlacementFault(doc, "");  // the older layout's single placement
  const auto prefs = doc.find("prefs");
  if (!fault.empty() || prefs == doc.end() || !prefs->is_object()) return fault;
  // The consent record, which the host itself reads and writes.
  fault = MemberFault(*prefs, "prefs.", "consent", &J::is_object, "an object");
  const auto consent = prefs->find("consent");
  if (!fault.empty() || consent == prefs->end() || !consent->is_object()) return fault;
  for (const char* key : {"licenseAccepted", "telemetry", "dumpUpload"}) {
    fault = MemberFault(*consent, "prefs.consent.", key, &J::is_boolean, "a boolean");
    if (!fault.empty()) return fault;
  }
  return MemberFault(*consent, "prefs.consent.", "build", &J::is_number, "a number");
}

std::string LoadWindowJsonFile(const std::string& path, WindowJsonState& state) {
  if (path.empty()) return {};
  // A file with members of types the program never writes is kept aside like any
  // other unusable file: read leniently it would start empty (the terms asked for
  // again) and the next save would replace the user's record without a word.
  const lineest::JsonDataFile file = lineest::read_json_data_file(
      path, "window.json", lineest::kWindowFileMax_bytes, lineest::KeepAside::yes, WindowJsonTypeFault);
  if (file.present) ApplyWindowJson(file.doc, state);
  return file.note;
}

bool SaveWindowJsonFile(const std::string& path, const WindowJsonState& state) {
  if (path.empty()) return false;
  return lineest::write_file_atomic(path, SerializeWindowJson(state));
}

bool UsageUploadAllowed(const nlohmann::json& prefs) {
  if (!prefs.is_object()) return false;
  const auto it = prefs.find("consent");
  if (it == prefs.end() || !it->is_object()) return false;
  return JBool(*it, "licenseAccepted", false) && JBool(*it, "dumpUpload", false);
}

bool RequireConsentForThisBuild(nlohmann::json& prefs) {
  if (!prefs.is_object()) return false;
  const auto it = prefs.find("consent");
  if (it == prefs.end() || !it->is_object()) return false;
  // Terms accepted under this build stand; so does a record that accepted nothing.
  if (!JBool(*it, "licenseAccepted", false)) return false;
  if (JNum(*it, "build", -1) == kBuildNumber) return false;
  // Another build (or none recorded): the terms are asked for again. The page's
  // next "consent" stores this build with the acceptance.
  (*it)["licenseAccepted"] = false;
  // "telemetry", "dumpUpload", "version" and "build" stay as they are.
  return true;
}

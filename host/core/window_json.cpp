// Reading and writing window.json.
#include "host/core/window_json.h"

#include <cstring>
#include <vector>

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
using J = nlohmann::json;

constexpr const char* kPlacementKeys[] = {"x", "y", "w", "h"};

// A member that is there and not null but of another type than wanted ("" when fine).
std::string MemberFault(const J& object, const std::string& where, const char* key, bool (J::*is_wanted)() const noexcept,
                        const char* wanted) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null() || ((*it).*is_wanted)()) return {};
  return json_type_fault(where + key, *it, wanted);
}

// Takes key out of object when it has the wrong type, saying so; true when it did.
bool DropMember(J& object, const std::string& where, const char* key, bool (J::*is_wanted)() const noexcept,
                const char* wanted, lineest::JsonMemberCheck& check) {
  std::string fault = MemberFault(object, where, key, is_wanted, wanted);
  if (fault.empty()) return false;
  check.dropped.push_back(std::move(fault));
  object.erase(key);
  return true;
}

// The faults of a placement's members: a placement is read whole or not at all.
std::vector<std::string> PlacementFaults(const J& object, const std::string& where) {
  std::vector<std::string> faults;
  for (const char* key : kPlacementKeys) {
    if (std::string fault = MemberFault(object, where, key, &J::is_number, "a number"); !fault.empty())
      faults.push_back(std::move(fault));
  }
  return faults;
}

bool Present(const J& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && !it->is_null();
}

}  // namespace

lineest::JsonMemberCheck DropWindowJsonWrongTypes(nlohmann::json& doc) {
  lineest::JsonMemberCheck check;
  if (!doc.is_object()) return check;
  DropMember(doc, "", "prefs", &J::is_object, "an object", check);
  DropMember(doc, "", "group", &J::is_string, "a string", check);
  for (const char* group : {"graphs", "panel"}) {
    if (DropMember(doc, "", group, &J::is_object, "an object", check) || !Present(doc, group)) continue;
    std::vector<std::string> faults = PlacementFaults(doc[group], std::string(group) + ".");
    if (faults.empty()) continue;
    check.dropped.insert(check.dropped.end(), faults.begin(), faults.end());
    doc.erase(group);
  }
  // The older layout's single placement at the top level.
  if (std::vector<std::string> faults = PlacementFaults(doc, ""); !faults.empty()) {
    check.dropped.insert(check.dropped.end(), faults.begin(), faults.end());
    for (const char* key : kPlacementKeys) doc.erase(key);
  }
  // The consent record, which the host itself reads and writes: a member of the
  // wrong type goes, the rest of the record stays.
  bool consent_kept = false;
  if (Present(doc, "prefs")) {
    J& prefs = doc["prefs"];
    if (!DropMember(prefs, "prefs.", "consent", &J::is_object, "an object", check) && Present(prefs, "consent")) {
      J& consent = prefs["consent"];
      for (const char* key : {"licenseAccepted", "telemetry", "dumpUpload"}) {
        DropMember(consent, "prefs.consent.", key, &J::is_boolean, "a boolean", check);
      }
      DropMember(consent, "prefs.consent.", "build", &J::is_number, "a number", check);
      consent_kept = true;
    }
  }
  if (consent_kept) check.kept.emplace_back("prefs.consent");
  for (const char* key : {"prefs", "graphs", "panel", "group", "x", "y", "w", "h"}) {
    if (Present(doc, key)) check.kept.emplace_back(key);
  }
  return check;
}

std::string LoadWindowJsonFile(const std::string& path, WindowJsonState& state) {
  if (path.empty()) return {};
  // Members of types the program never writes are dropped one by one, and the
  // file as it was is kept aside (nothing lost): the consent beside a damaged
  // member stays accepted, and the next save replaces nothing unseen.
  lineest::JsonDataFile file =
      lineest::read_json_data_file_keeping(path, "window.json", lineest::kWindowFileMax_bytes, DropWindowJsonWrongTypes);
  if (!file.present) return file.note;
  ApplyWindowJson(file.doc, state);
  // What was kept goes back in the file's place at once: the estimator reads the
  // consent from this file, and the next start reads the rest.
  if (file.repaired && !file.kept_aside.empty() && !SaveWindowJsonFile(path, state)) {
    file.note += std::string("; the members kept could not be written back (") +
                 std::strerror(lineest::last_write_error()) + ")";
  }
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

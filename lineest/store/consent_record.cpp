/*
 * Walks the parsed document member by member down to the consent flag and checks the type at each
 * step, so any other shape reads as not accepted.
 */
#include "lineest/store/consent_record.h"

#include "lineest/store/files.h"
#include "lineest/store/json_data_file.h"

namespace lineest {

std::string window_json_path() {
  const std::string dir = config_dir();
  return dir.empty() ? std::string() : dir + "/window.json";
}

bool terms_accepted_in(const nlohmann::json& window_doc) {
  if (!window_doc.is_object()) return false;
  const auto prefs = window_doc.find("prefs");
  if (prefs == window_doc.end() || !prefs->is_object()) return false;
  const auto consent = prefs->find("consent");
  if (consent == prefs->end() || !consent->is_object()) return false;
  const auto accepted = consent->find("licenseAccepted");
  // get<bool>() throws on any other JSON type, so is_boolean() has to come first; 1 or "true"
  // gives false.
  return accepted != consent->end() && accepted->is_boolean() && accepted->get<bool>();
}

bool terms_accepted_at(const std::string& path) {
  if (path.empty()) return false;
  const JsonDataFile file = read_json_data_file(path, "window.json", kWindowFileMax_bytes, KeepAside::no);
  return file.present && terms_accepted_in(file.doc);
}

}  // namespace lineest

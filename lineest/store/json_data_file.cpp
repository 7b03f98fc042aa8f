/*
 * Turns a file into a JsonDataFile: a bounded read, a parse within limits, an optional type check
 * or member repair, then the rename aside and the trace sentence. Both public readers go through
 * read_file_checked and differ in the hook they pass; an empty hook is skipped. The note grows in
 * two steps: a branch writes the cause, then the tail adds where the file went and what is kept. A
 * missing, empty, usable or currently unreadable file returns before that tail and stays where it
 * is.
 */
#include "lineest/store/json_data_file.h"

#include <cstring>
#include <ctime>

#include "lineest/base/json_document.h"
#include "lineest/os/clock.h"
#include "lineest/os/fs.h"

namespace lineest {
namespace {

constexpr const char* kAsideSuffix = ".unreadable-";
// The stamp takes 15 characters and a terminator; strftime leaves the buffer unspecified if the
// result does not fit, so a longer format needs a check against this size.
constexpr std::size_t kStampChars = 32;

// "YYYYMMDD-HHMMSS" in UTC: sorts by time and holds no character a file name cannot.
std::string aside_stamp() {
  const std::time_t now = static_cast<std::time_t>(unix_time_s());
  std::tm utc{};
  // gmtime_r fills the local tm, whereas gmtime would share one static buffer between threads.
  gmtime_r(&now, &utc);
  char buf[kStampChars];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &utc);
  return buf;
}

std::string refusal_reason(os::DataReadOutcome outcome, int err, std::size_t max_bytes) {
  switch (outcome) {
    case os::DataReadOutcome::not_regular: return "not a regular file";
    case os::DataReadOutcome::too_large: return "more than " + std::to_string(max_bytes) + " bytes";
    case os::DataReadOutcome::failed: return std::string("cannot be read: ") + std::strerror(err);
    // These two outcomes are no refusal and have no sentence. Naming them in place of a default
    // lets the compiler warn when an outcome is added.
    case os::DataReadOutcome::read:
    case os::DataReadOutcome::missing: break;
  }
  return {};
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

// "dropped a member of the wrong type (\"hwm\" is a string, not a boolean)"
std::string dropped_text(const std::vector<std::string>& dropped) {
  const std::string what =
      dropped.size() == 1 ? std::string("a member") : std::to_string(dropped.size()) + " members";
  return "dropped " + what + " of the wrong type (" + joined(dropped, "; ") + ")";
}

// "keeping trigger_mbit, upnp", or that nothing is left.
std::string kept_text(const std::vector<std::string>& kept) {
  return kept.empty() ? std::string("keeping none of its members") : "keeping " + joined(kept, ", ");
}

JsonDataFile read_file_checked(const std::string& path, std::string_view name, std::size_t max_bytes,
                               KeepAside keep_aside, const JsonTypeCheck& type_check,
                               const JsonMemberRepair& repair) {
  JsonDataFile out;
  // A discarded value is not an object and not null either, so a doc that was never filled cannot
  // pass for one read from a file.
  out.doc = nlohmann::json(nlohmann::json::value_t::discarded);
  std::string text;
  int err = 0;
  const os::DataReadOutcome outcome = os::read_data_file(path, max_bytes, text, &err);
  if (outcome == os::DataReadOutcome::missing) return out;
  const JsonLimits limits{max_bytes, kJsonMaxDepth};
  // What the file keeps when it is kept aside: nothing, or its members of the right type.
  std::string keeps = "starting empty";
  if (outcome == os::DataReadOutcome::read) {
    if (text.empty()) return out;  // an empty file is a fresh one
    JsonDocument parsed = read_json_document(text, limits);
    const bool object = parsed.ok() && parsed.value.is_object();
    const std::string type_fault = object && type_check ? type_check(parsed.value) : std::string();
    // The repair edits parsed.value in place, so it has to run before the value is moved into
    // out.doc. A value that is not an object never reaches either hook.
    const JsonMemberCheck members = object && repair ? repair(parsed.value) : JsonMemberCheck{};
    if (object && type_fault.empty() && members.dropped.empty()) {
      out.doc = std::move(parsed.value);
      out.present = true;
      return out;
    }
    // A repaired file is usable and still goes on to the rename below, because the next save
    // writes only what is left in doc. If the repair drops "hwm" from {"hwm": "x", "upnp": true},
    // doc holds only upnp and the file on disk still holds both.
    if (!members.dropped.empty()) {
      out.doc = std::move(parsed.value);
      out.present = true;
      out.repaired = true;
      out.note = std::string(name) + ": " + dropped_text(members.dropped);
      keeps = kept_text(members.kept);
    } else if (!type_fault.empty()) {
      out.note = std::string(name) + ": refused (" + type_fault + ")";
    } else {
      // Valid JSON such as [1] parses but is no object, so it gets its own sentence; a failed
      // parse brings its reason in parsed.refusal.
      out.note = parsed.ok() ? std::string(name) + ": refused (not a JSON object)"
                             : json_refusal_line(name, parsed.refusal, limits);
    }
  } else if (outcome == os::DataReadOutcome::failed) {
    // Nothing was learned about the content: the file may well be good.
    out.unread = true;
    out.note = std::string(name) + ": " + refusal_reason(outcome, err, max_bytes) + "; left as it is (not now)";
    return out;
  } else {
    out.note = std::string(name) + ": refused (" + refusal_reason(outcome, err, max_bytes) + ")";
  }
  if (keep_aside == KeepAside::no) {
    out.note += "; read as no file";
    return out;
  }
  int rename_err = 0;
  out.kept_aside = os::rename_beside(path, kAsideSuffix + aside_stamp(), &rename_err);
  if (out.kept_aside.empty()) {
    // A failed rename changes only the note: doc, present and repaired keep their values, and
    // kept_aside stays empty to tell the caller that the old file is still in place.
    out.note += std::string("; could not be kept aside (") + std::strerror(rename_err) + "); " + keeps;
  } else {
    out.note += "; kept aside as " + out.kept_aside + "; " + keeps;
    // Only the newest refused copies of this file stay on disk.
    const std::size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // Pruning follows a successful rename only, so a failed one costs no older copy. The prefix
    // starts with this file's own name, which keeps the copies of other data files out of the
    // count.
    os::prune_files(dir, base + kAsideSuffix, "", kKeepAsideCopies);
  }
  return out;
}

}  // namespace

std::string json_type_fault(std::string_view key, const nlohmann::json& value, std::string_view wanted) {
  const std::string type = value.type_name();
  // Of the library's type names only "array" and "object" start with a vowel, hence "is an array"
  // but "is a string".
  const bool vowel = type.front() == 'a' || type.front() == 'o';
  return "\"" + std::string(key) + "\" is " + (vowel ? "an " : "a ") + type + ", not " + std::string(wanted);
}

JsonDataFile read_json_data_file(const std::string& path, std::string_view name, std::size_t max_bytes,
                                 KeepAside keep_aside, const JsonTypeCheck& type_check) {
  return read_file_checked(path, name, max_bytes, keep_aside, type_check, {});
}

JsonDataFile read_json_data_file_keeping(const std::string& path, std::string_view name, std::size_t max_bytes,
                                         const JsonMemberRepair& repair) {
  return read_file_checked(path, name, max_bytes, KeepAside::yes, {}, repair);
}

}  // namespace lineest

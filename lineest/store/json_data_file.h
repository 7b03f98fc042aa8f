// Reading the program's own JSON data files (linespeed_fp.json, settings.json,
// window.json, press_log.json, epoch records), which anyone with the user's rights
// may have replaced by something else: a file is read only when it is a regular
// file below the cap fitted to it, and only as a JSON object within the depth
// limit. Anything else counts as no file.
//
// A file the program later saves over is first kept aside when it was looked
// at and found unusable (too large, not a regular file, not UTF-8, not JSON,
// nested too deep, not an object, or an object whose members have types the
// program never writes there): it is renamed beside itself with a time stamp, so the next
// save never replaces what may still hold the user's data, and the trace line
// says where it went. A file that could not be read at all now (an open or read
// that failed) stays where it is and is reported as unread.
//
// A file whose members stand on their own (settings.json, window.json) loses
// only its members of the wrong type: the rest is read, the file is kept aside
// all the same, and the trace line names what was dropped and what was kept.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace lineest {

// Size caps, each far above what the program writes into that file.
inline constexpr std::size_t kStoreFileMax_bytes = 4u << 20;     // ~1 KiB a line; thousands of lines
inline constexpr std::size_t kSettingsFileMax_bytes = 256u << 10;  // 30 short knobs and two lists
inline constexpr std::size_t kWindowFileMax_bytes = 1u << 20;    // the page's preferences
inline constexpr std::size_t kPressLogMax_bytes = 1u << 20;      // 256 records of ~300 bytes
inline constexpr std::size_t kEpochRecordMax_bytes = 32u << 20;  // a long capture is ~100 KiB a burst
inline constexpr std::size_t kDeepCalReportMax_bytes = 16u << 20;  // the stages and a copy of the store

enum class KeepAside { no, yes };

// Refused copies kept beside each file ("<name>.unreadable-<stamp>"); older ones are deleted.
inline constexpr std::size_t kKeepAsideCopies = 5;

struct JsonDataFile {
  nlohmann::json doc;      // a JSON object when present, else discarded
  bool present = false;    // the file was read and is usable
  std::string note;        // trace sentence when the file was refused; empty otherwise
  std::string kept_aside;  // where the refused file went (empty when it stayed)
  // The file is there but could not be read now (too many open files, no
  // memory, an I/O error, no permission): nothing is known about its content,
  // so it is never kept aside, and its owner must not save over it.
  bool unread = false;
  // Members of the wrong type were taken out of doc (read_json_data_file_keeping)
  // and the rest is present; the file as it was is kept aside (kept_aside).
  bool repaired = false;
};

// What is wrong with the types of a parsed object ("\"hwm\" is a number, not a
// boolean"), or empty when the owner can read it as it stands.
using JsonTypeCheck = std::function<std::string(const nlohmann::json& object)>;

// name: how the trace names the file (its base name). type_check, when given,
// refuses an object its owner would read as something else, as a file that is
// no JSON object is refused.
JsonDataFile read_json_data_file(const std::string& path, std::string_view name, std::size_t max_bytes,
                                 KeepAside keep_aside, const JsonTypeCheck& type_check = {});

// What a member check did to a parsed object: each member of a type its owner
// never writes there taken out of it, and the members the owner reads that stayed.
struct JsonMemberCheck {
  std::vector<std::string> dropped;  // json_type_fault of each member taken out
  std::vector<std::string> kept;     // names of the members left, as the trace says them
};
using JsonMemberRepair = std::function<JsonMemberCheck(nlohmann::json& object)>;

// The read of a file whose members stand on their own: as read_json_data_file
// with KeepAside::yes, except that an object with members of the wrong type is
// still present without them (repaired). The file itself is kept aside as any
// refused file; the note names the dropped members and the kept ones. The owner
// writes the rest back when it was kept aside, so that the next start reads it.
JsonDataFile read_json_data_file_keeping(const std::string& path, std::string_view name, std::size_t max_bytes,
                                         const JsonMemberRepair& repair);

// The sentence of a member of the wrong JSON type: "\"key\" is a string, not a number".
std::string json_type_fault(std::string_view key, const nlohmann::json& value, std::string_view wanted);

}  // namespace lineest

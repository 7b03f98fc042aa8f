// Where the line store file lies, and the one way data files are removed: into
// the Trash in normal use (so the user can get them back), by plain deletion when
// the data directory is redirected with TEQO_CONFIG_DIR.
#pragma once

#include <cstdint>
#include <string>

namespace lineest {

// 0 nothing to remove, 1 moved to the Trash, 2 deleted, 3 could not be removed.
using RemoveResult = int;
constexpr RemoveResult kRemoveNothing = 0;
constexpr RemoveResult kRemoveTrashed = 1;
constexpr RemoveResult kRemoveDeleted = 2;
constexpr RemoveResult kRemoveFailed = 3;

// Full path of linespeed_fp.json.
std::string line_store_path();

// TEQO_CONFIG_DIR when it holds 1 to 259 characters (the folder is created one
// level deep), else an empty text.
std::string config_dir_override();

// Test guard: with TEQO_TEST_FORBID_REAL_CONFIG set, ends the process (code 86)
// when dir is the user's real data directory.
void forbid_real_config_dir(const std::string& dir);

RemoveResult remove_data_file(const std::string& path);
// Same as remove_data_file; kept for callers that hold the path in its own buffer.
RemoveResult remove_data_file_w(const std::string& path);
RemoveResult delete_file(const std::string& path);
RemoveResult recycle_or_delete(const std::string& path);
// Items in the Trash of the file system that holds path, -1 when there is none.
std::int64_t recycle_bin_count(const std::string& path);
const char* remove_result_name(RemoveResult result);

}  // namespace lineest

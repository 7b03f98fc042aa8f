// Where the program keeps its files and how it reads and replaces them.
// Stateless free functions, safe on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lineest/os/clock.h"  // unix_time_ms, unix_time_s, steady_now_s

namespace lineest {

// The data directory, resolved anew on every call: TEQO_CONFIG_DIR (1 to 259
// characters, created one level deep), else ~/.config/teqo_ledrix (created, guarded
// by the test guard), else the executable's folder; empty when all three fail.
std::string config_dir();
std::string settings_path();  // config_dir() + "/settings.json"
std::string trace_path();     // config_dir() + "/trace.txt"

// Whole file content, read without blocking (a FIFO gives nothing) and only from
// a regular file of at most max_bytes; empty for a missing, unreadable, refused or
// empty file or an empty path.
inline constexpr std::size_t kReadFileMax_bytes = 32u << 20;
std::string read_file(const std::string& path, std::size_t max_bytes = kReadFileMax_bytes);

// Writes path + ".tmp", checks the write, renames it over path. True when path now
// holds exactly bytes; on false the previous content is untouched and no ".tmp" is left.
bool write_file_atomic(const std::string& path, std::string_view bytes);

// The errno of the last failed write_file_atomic on this thread (0 after success),
// for callers that trace why a save failed.
int last_write_error();

}  // namespace lineest

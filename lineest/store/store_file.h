// The one lock around every write of linespeed_fp.json, and the clear
// generation. A store remembers the generation it was read under; clearing the
// learned data takes the lock and advances the generation before it touches the
// file, so a store read before the clear can never save the cleared line back,
// whichever thread or subsystem holds it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace lineest {

// How a save of the store ended.
enum class StoreSaveResult {
  written,
  write_failed,       // the atomic write failed; the previous file is untouched
  dropped_stale,      // the store was read before a clear; nothing written
  refused_newer,      // the file came from a newer schema; not written over
  serialize_failed,   // a text that is not valid UTF-8
  refused_unread,     // the file could not be read at start (not now); not written over
};
const char* to_string(StoreSaveResult result);
// True for a save that should have written and did not (the data stays in memory only).
bool save_failed(StoreSaveResult result);
// The result with its cause, for the trace: "write_failed: No space left on device"
// (the errno of this thread's last failed write) or the result's name alone.
std::string save_failure_text(StoreSaveResult result);

// Held by every writer of the store file and by the clear's file work.
std::mutex& store_file_mutex();
// The number of clears since the process started.
std::uint64_t store_file_generation();
// Advances the generation; the caller holds store_file_mutex().
std::uint64_t advance_store_file_generation();

}  // namespace lineest

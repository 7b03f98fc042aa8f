/*
 * Holds the process-wide mutex and clear counter that saves are checked against, and turns save
 * results into text and a failed-or-not answer.
 */
#include "lineest/store/store_file.h"

#include <atomic>
#include <cstring>

#include "lineest/store/files.h"

namespace lineest {
namespace {
std::atomic<std::uint64_t> g_generation{0};
}  // namespace

const char* to_string(StoreSaveResult result) {
  switch (result) {
    case StoreSaveResult::written: return "written";
    case StoreSaveResult::write_failed: return "write_failed";
    case StoreSaveResult::dropped_stale: return "dropped_stale";
    case StoreSaveResult::refused_newer: return "refused_newer";
    case StoreSaveResult::serialize_failed: return "serialize_failed";
    case StoreSaveResult::refused_unread: return "refused_unread";
  }
  return "?";
}

bool save_failed(StoreSaveResult result) {
  return result == StoreSaveResult::write_failed || result == StoreSaveResult::serialize_failed ||
         result == StoreSaveResult::refused_unread;
}

std::string save_failure_text(StoreSaveResult result) {
  std::string text = to_string(result);
  // The errno belongs to the calling thread, so ask on the thread that saved, before it writes
  // again.
  if (result == StoreSaveResult::write_failed && last_write_error() != 0) {
    text += std::string(": ") + std::strerror(last_write_error());
  }
  return text;
}

std::mutex& store_file_mutex() {
  // A function-local static is built on first use, so static initialisers elsewhere may lock it.
  static std::mutex m;
  return m;
}

std::uint64_t store_file_generation() { return g_generation.load(std::memory_order_acquire); }

std::uint64_t advance_store_file_generation() {
  // fetch_add returns the old value; adding 1 gives the new generation.
  return g_generation.fetch_add(1, std::memory_order_acq_rel) + 1;
}

}  // namespace lineest

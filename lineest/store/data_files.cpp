/*
 * Resolves the store path by trying folders in order until one works, and removes data files by
 * unlinking or through the Trash. The environment is read again on each call, so path and removal
 * mode follow the same redirect only while TEQO_CONFIG_DIR stays unchanged. Resolving is not a
 * pure lookup: it can create folders, and with the test guard armed it can end the process.
 */
#include "lineest/store/data_files.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>

#include "lineest/os/env.h"
#include "lineest/os/fs.h"

namespace lineest {
namespace {
constexpr std::size_t kMaxOverrideChars = 259;  // longer redirects count as unset
constexpr int kForbiddenExitCode = 86;
constexpr const char* kDataFolderName = "teqo_ledrix";
constexpr const char* kStoreFileName = "linespeed_fp.json";

// Number of characters (code points) of a UTF-8 text; the length limit counts characters.
std::size_t utf8_chars(const std::string& s) {
  std::size_t n = 0;
  // UTF-8 continuation bytes (10xxxxxx) are skipped, so "é", stored as C3 A9, counts as 1.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Unset, empty and overlong values all come back as an empty text, so callers need only one test.
std::string bounded_env(const char* name) {
  auto v = os::env_value(name);
  if (!v || v->empty() || utf8_chars(*v) > kMaxOverrideChars) return {};
  return *v;
}

// Stops at one character so that the root "/" survives; "/a//" becomes "/a".
std::string strip_trailing_slashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}
}  // namespace

std::string config_dir_override() {
  std::string dir = bounded_env("TEQO_CONFIG_DIR");
  // The redirect is returned even when the folder cannot be created, so a failed creation does not
  // lead back to the real data folder.
  if (!dir.empty()) os::make_dir(dir);
  return dir;
}

void forbid_real_config_dir(const std::string& dir) {
  auto armed = os::env_value("TEQO_TEST_FORBID_REAL_CONFIG");
  if (!armed || armed->empty()) return;
  const std::string base = os::xdg_config_home();
  if (base.empty()) return;
  const std::string real = base + "/" + kDataFolderName;
  if (strip_trailing_slashes(dir) != strip_trailing_slashes(real)) return;
  std::fprintf(stderr,
               "\n*** REAL CONFIG DIR FORBIDDEN: code under test resolved the developer's real "
               "store directory %s with no TEQO_CONFIG_DIR redirect in effect. Ending the "
               "process before anything is read or written.\n",
               real.c_str());
  std::fflush(stderr);
  std::exit(kForbiddenExitCode);
}

std::string line_store_path() {
  std::string dir = bounded_env("TEQO_CONFIG_DIR");
  if (!dir.empty()) {
    os::make_dir(dir);
  } else {
    // APPDATA is honoured when a user sets it; otherwise the per-user configuration folder.
    std::string roaming = bounded_env("APPDATA");
    std::string candidate;
    if (!roaming.empty()) {
      candidate = roaming + "/" + kDataFolderName;
    } else if (const std::string base = os::xdg_config_home(); !base.empty()) {
      os::make_dir(base);
      candidate = base + "/" + kDataFolderName;
    }
    if (!candidate.empty()) {
      // Must run before make_private_dir, which would already touch the real folder.
      forbid_real_config_dir(candidate);
      // A candidate that cannot be made leaves dir empty, which sends the search on to the
      // executable's folder.
      if (os::make_private_dir(candidate)) dir = candidate;
    }
    if (dir.empty()) {
      dir = os::executable_dir();
      // Without this last resort an empty dir would put the file in the root folder, as
      // "/linespeed_fp.json".
      if (dir.empty()) dir = ".";
    }
  }
  return dir + "/" + kStoreFileName;
}

RemoveResult delete_file(const std::string& path) {
  if (path.empty() || os::file_kind(path) == os::FileKind::missing ||
      os::file_kind(path) == os::FileKind::directory)
    return kRemoveNothing;
  return os::unlink_file(path) == 0 ? kRemoveDeleted : kRemoveFailed;
}

RemoveResult recycle_or_delete(const std::string& path) {
  if (path.empty() || os::file_kind(path) == os::FileKind::missing ||
      os::file_kind(path) == os::FileKind::directory)
    return kRemoveNothing;
  // Counted before the move, because a move that reports success does not by itself show that the
  // file is in the Trash.
  const std::int64_t before = recycle_bin_count(path);
  if (os::move_to_trash(path) != 0) return delete_file(path);
  // A regular file still at the path after a reported success is deleted here, so the data does
  // not stay behind.
  if (os::file_kind(path) == os::FileKind::regular) return delete_file(path);
  const std::int64_t after = recycle_bin_count(path);
  // Only a count that grew proves the Trash holds the file: 3 then 4 gives kRemoveTrashed, while 3
  // then 3, or -1 before the move, gives kRemoveDeleted.
  return (before >= 0 && after > before) ? kRemoveTrashed : kRemoveDeleted;
}

RemoveResult remove_data_file(const std::string& path) {
  if (path.empty()) return kRemoveNothing;
  if (!config_dir_override().empty()) return delete_file(path);
  return recycle_or_delete(path);
}

RemoveResult remove_data_file_w(const std::string& path) { return remove_data_file(path); }

std::int64_t recycle_bin_count(const std::string& path) { return os::trash_item_count(path); }

const char* remove_result_name(RemoveResult result) {
  switch (result) {
    case kRemoveNothing: return "nothing to remove";
    case kRemoveTrashed: return "moved to the Trash";
    case kRemoveDeleted: return "deleted";
    case kRemoveFailed: return "COULD NOT be removed";
    default: return "?";
  }
}

}  // namespace lineest

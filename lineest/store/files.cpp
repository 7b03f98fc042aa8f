#include "lineest/store/files.h"

#include <cerrno>
#include <string>

#include "lineest/os/env.h"
#include "lineest/os/fs.h"
#include "lineest/store/data_files.h"

namespace lineest {
namespace {
constexpr const char* kDataFolderName = "teqo_ledrix";
constexpr const char* kTempSuffix = ".tmp";
constexpr int kTempNameTries = 8;
thread_local int t_last_write_error = 0;
}  // namespace

std::string config_dir() {
  // 1. The developer's redirect (created one level deep).
  if (std::string dir = config_dir_override(); !dir.empty()) return dir;
  // 2. The per-user configuration folder.
  if (const std::string base = os::xdg_config_home(); !base.empty()) {
    const std::string dir = base + "/" + kDataFolderName;
    forbid_real_config_dir(dir);
    os::make_dir(base);  // ~/.config may be missing on a fresh account
    os::make_private_dir(dir);
    return dir;
  }
  // 3. The executable's folder (nothing is created there).
  return os::executable_dir();
}

std::string settings_path() { return config_dir() + "/settings.json"; }
std::string trace_path() { return config_dir() + "/trace.txt"; }

std::string read_file(const std::string& path, std::size_t max_bytes) {
  std::string out;
  if (os::read_data_file(path, max_bytes, out) != os::DataReadOutcome::read) out.clear();
  return out;
}

bool write_file_atomic(const std::string& path, std::string_view bytes) {
  if (path.empty()) {
    t_last_write_error = ENOENT;
    return false;
  }
  // A folder squatting on the temporary name (made by hand, or by a crashed
  // tool) would fail every save: an empty one is removed, past a full one the
  // next free numbered name is used.
  std::string tmp = path + kTempSuffix;
  for (int n = 1; os::file_kind(tmp) == os::FileKind::directory && os::remove_empty_dir(tmp) != 0; ++n) {
    if (n > kTempNameTries) {
      t_last_write_error = EISDIR;
      return false;
    }
    tmp = path + kTempSuffix + "." + std::to_string(n);
  }
  const int werr = os::write_file_synced(tmp, bytes);
  if (werr != 0) {
    // An open that failed created nothing; anything else may have left a partial file.
    if (os::file_kind(tmp) == os::FileKind::regular) remove_data_file(tmp);
    t_last_write_error = werr;
    return false;
  }
  const int rerr = os::rename_replace(tmp, path);
  if (rerr != 0) {
    remove_data_file(tmp);
    t_last_write_error = rerr;
    return false;
  }
  t_last_write_error = 0;
  return true;
}

int last_write_error() { return t_last_write_error; }

}  // namespace lineest

/*
 * Looks up environment variables, the running program's path and the user's folders. The folder
 * lookups build on each other: both XDG functions go through xdg_dir, which falls back to
 * home_dir. A failed path or folder lookup gives an empty string.
 */
#include "lineest/os/env.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

namespace lineest::os {

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string executable_path() {
  std::vector<char> buf(PATH_MAX + 1);
  // readlink writes no terminating zero, so the string is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
}

std::string executable_dir() {
  std::vector<char> buf(PATH_MAX + 1);
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  std::string path(buf.data(), static_cast<std::size_t>(n));
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return path;
  // For a program directly under the root, cutting at position 0 would leave an empty string,
  // which callers read as a failure.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string home_dir() {
  // A HOME that is set but empty counts as unset.
  if (auto h = env_value("HOME"); h && !h->empty()) return *h;
  passwd pw{};
  passwd* result = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir)
    return result->pw_dir;
  return {};
}

namespace {
std::string xdg_dir(const char* var, const char* fallback_under_home) {
  if (auto v = env_value(var); v && !v->empty() && (*v)[0] == '/') return *v;
  const std::string home = home_dir();
  if (home.empty()) return {};
  return home + fallback_under_home;
}
}  // namespace

std::string xdg_config_home() { return xdg_dir("XDG_CONFIG_HOME", "/.config"); }
std::string xdg_data_home() { return xdg_dir("XDG_DATA_HOME", "/.local/share"); }

}  // namespace lineest::os

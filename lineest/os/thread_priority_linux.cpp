/*
 * Lowers the calling thread's priority, names the program behind a process, and tests or lists
 * paths. The functions are independent and report failure as false or an empty result.
 */
#include "lineest/os/thread_priority.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace lineest::os {

bool lower_thread_priority(int nice_step) {
  // Linux keeps nice values per thread, so using the thread id leaves the process's other threads
  // alone.
  const auto tid = static_cast<id_t>(syscall(SYS_gettid));
  // -1 is also a valid nice value, so only an errno cleared beforehand can mark a failure.
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, tid);
  if (current == -1 && errno != 0) return false;
  return setpriority(PRIO_PROCESS, tid, current + nice_step) == 0;
}

std::string process_image_name(std::uint32_t pid, const std::string& proc_root) {
  if (pid == 0) return {};
  const std::string link = proc_root + "/" + std::to_string(pid) + "/exe";
  char buf[4096];
  const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  // Linux adds this suffix when the running program's file was removed: "/usr/bin/foo (deleted)"
  // must still give "foo".
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool path_exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace lineest::os

#include <dirent.h>

namespace lineest::os {

std::vector<std::string> list_dir_names(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (!dir) return names;
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

}  // namespace lineest::os

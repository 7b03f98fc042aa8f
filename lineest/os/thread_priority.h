// Background threads that must never compete with measuring: the calling
// thread's nice value is raised (setpriority on its own thread id).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lineest::os {

// Lowers the calling thread's scheduling priority by the nice step; false when refused.
bool lower_thread_priority(int nice_step);

// The file name (without folder) of the program a process runs, from
// /proc/PID/exe; empty when the process is gone or not readable.
std::string process_image_name(std::uint32_t pid, const std::string& proc_root = "/proc");

// True when something exists at path (file, folder or other).
bool path_exists(const std::string& path);

}  // namespace lineest::os

namespace lineest::os {

// Names of the entries of a folder (without "." and ".."); empty when it cannot be read.
std::vector<std::string> list_dir_names(const std::string& path);

}  // namespace lineest::os

// The process's own resource use, for the resource watchdog: open descriptors
// (/proc/self/fd) and private memory (/proc/self/smaps_rollup). Roots can point
// at a fixture folder in tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lineest::os {

// Number of open file descriptors of the process; empty when the folder cannot be read.
std::optional<std::uint32_t> count_open_fds(const std::string& proc_self = "/proc/self");

// Private_Clean + Private_Dirty of smaps_rollup in KiB; empty when unreadable.
std::optional<std::uint64_t> private_kib(const std::string& proc_self = "/proc/self");
// The same sum over the text of a smaps_rollup file.
std::optional<std::uint64_t> parse_private_kib(std::string_view smaps_rollup);

// "sysname release machine" of the running kernel; empty when unknown.
std::string system_release_text();

}  // namespace lineest::os

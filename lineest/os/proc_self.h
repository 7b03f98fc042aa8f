// The process's own resource use, for the resource watchdog: open descriptors
// (/proc/self/fd) and private memory (/proc/self/smaps_rollup); and giving the
// kernel back the resident pages of libraries the process will not run for a
// while. Roots can point at a fixture folder in tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lineest::os {

// Number of open file descriptors of the process; empty when the folder cannot be read.
std::optional<std::uint32_t> count_open_fds(const std::string& proc_self = "/proc/self");

// Private_Clean + Private_Dirty of smaps_rollup in KiB; empty when unreadable.
std::optional<std::uint64_t> private_kib(const std::string& proc_self = "/proc/self");
// The same sum over the text of a smaps_rollup file.
std::optional<std::uint64_t> parse_private_kib(std::string_view smaps_rollup);

// "sysname release machine" of the running kernel; empty when unknown.
std::string system_release_text();

// One mapping of a maps file: its address range and the file it maps.
struct MappedRange {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
  std::string path;
};
// The mappings in maps_text (the text of /proc/PID/maps) of files whose name
// (the part after the last "/") contains one of names; anonymous memory and
// malformed lines are skipped.
std::vector<MappedRange> file_mappings_named(std::string_view maps_text, const std::vector<std::string>& names);

// Asks the kernel to reclaim now the resident pages of this process's mappings
// of files whose name contains one of names (madvise MADV_PAGEOUT): pages read
// from the file leave memory at once and are read again when next used; pages
// the process changed (relocated data) stay resident, or go to swap. Nothing is
// lost either way. Returns the number of mappings the kernel took the advice
// for; 0 where it does not know it (Linux before 5.4).
std::size_t page_out_mapped_files(const std::vector<std::string>& names,
                                  const std::string& proc_self = "/proc/self");

// How many of this process's own descriptors are ends of a socket pair it made
// (its peer's credentials are its own) that asks for its peer's credentials
// with each message (SO_PASSCRED). WebKit holds one such socket for each
// helper process (web, network) it has started that has not yet sent its
// process id: the helper sends it first thing, and WebKit then closes it.
std::size_t count_own_credential_socket_pairs(const std::string& proc_self = "/proc/self");

}  // namespace lineest::os

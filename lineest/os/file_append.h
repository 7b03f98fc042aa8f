// Append-only log files: whole-record appends, size queries and renames that
// never replace an existing file. Results are values (errno codes), never
// exceptions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lineest::os {

// Opens path for appending (created 0644 when missing), writes all bytes with
// O_APPEND so concurrent appenders never interleave inside one record, closes.
// Only a regular file is written: a symlink at path is refused (ELOOP), never
// followed; a FIFO, a device or a socket is refused (ENXIO) without waiting for
// a reader; a folder gives EISDIR. 0 or errno.
int append_to_file(const std::string& path, std::string_view bytes);

// Size of a regular file in bytes; empty when it cannot be queried.
std::optional<std::int64_t> file_size_bytes(const std::string& path);

// Renames from to to only when to does not exist yet. 0, EEXIST or another errno.
int rename_no_replace(const std::string& from, const std::string& to);

}  // namespace lineest::os

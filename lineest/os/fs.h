// File-system primitives: whole-file reads, the checked write of a temporary
// file, rename, deletion and the freedesktop.org Trash. Results are values
// (an errno-style code), never exceptions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lineest::os {

enum class FileKind { missing, regular, directory, other };
FileKind file_kind(const std::string& path);

// Creates one directory level (mode 0700). True when it was created; false when it
// already existed or could not be made (see errno_out).
bool make_dir(const std::string& path, int* errno_out = nullptr);

// Reads the whole file; false (and an empty out) when it cannot be opened or read.
bool read_whole_file(const std::string& path, std::string& out);

// Creates or truncates path, writes all bytes (retrying short writes and EINTR),
// fsyncs and closes. Returns 0 on success, else the errno of the first failure
// (ENAMETOOLONG for a path the kernel refuses; the file may then hold partial data).
int write_file_synced(const std::string& path, std::string_view bytes);

// Atomically renames from onto to (replacing it). 0 or errno.
int rename_replace(const std::string& from, const std::string& to);

// Unlinks a regular file. 0 or errno.
int unlink_file(const std::string& path);

// Moves a regular file into the user's Trash ($XDG_DATA_HOME/Trash) with its
// .trashinfo record. The home Trash only takes files on its own file system (a
// rename never copies); other files are refused with EXDEV. 0 or errno.
int move_to_trash(const std::string& path);

// Number of items in the Trash that would receive path, or -1 when there is none
// for that file system.
std::int64_t trash_item_count(const std::string& path);

// The home Trash folder ($XDG_DATA_HOME/Trash); empty without a home folder.
std::string home_trash_dir();

}  // namespace lineest::os

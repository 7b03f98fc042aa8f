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

// The program's data folder: created 0700 when missing, and narrowed to 0700
// when it exists with wider rights, whoever made it (only a real folder owned
// by this user; a symlink in its place is left alone). True when it is a
// folder afterwards.
bool make_private_dir(const std::string& path);

// Keeps the newest `keep` regular files of dir whose names start with prefix
// and end with suffix (newest by the time they got their name, then by name)
// and unlinks the older ones. The number removed.
int prune_files(const std::string& dir, const std::string& prefix, const std::string& suffix, std::size_t keep);

// The one guarded reader of every file the programs read: the file is opened
// without waiting (a FIFO never blocks), and read only when fstat shows a
// regular file of at most max_bytes; at most max_bytes are read even when it
// grows meanwhile. With DataReadPart::tail a larger regular file is not refused:
// its last max_bytes are read instead (the start of out may then be part of a line).
enum class DataReadOutcome {
  read,         // out holds the content (possibly empty)
  missing,      // no such file
  not_regular,  // a FIFO, a device, a socket or a folder (symlinks are followed)
  too_large,    // above max_bytes
  failed,       // could not be opened or read (errno_out)
};
enum class DataReadPart { whole, tail };
DataReadOutcome read_data_file(const std::string& path, std::size_t max_bytes, std::string& out,
                               int* errno_out = nullptr, DataReadPart part = DataReadPart::whole);

// read_data_file for the small files of the system (sysfs, /proc, /run, /etc)
// and the page's assets: true with the content, false (and an empty out) when
// the file is missing, refused or unreadable.
inline constexpr std::size_t kWholeFileMax_bytes = 8u << 20;
bool read_whole_file(const std::string& path, std::string& out, std::size_t max_bytes = kWholeFileMax_bytes);

// Renames path to a new name beside it, path + suffix, never replacing anything
// (".1", ".2", ... are added when the name is taken). The new path, or empty with
// errno_out set.
std::string rename_beside(const std::string& path, const std::string& suffix, int* errno_out = nullptr);

// Creates path afresh (a stale file or symlink of that name is removed first, then
// the file is made with O_EXCL | O_NOFOLLOW, so nothing planted there is written
// through), writes all bytes (retrying short writes and EINTR),
// fsyncs and closes. Returns 0 on success, else the errno of the first failure
// (ENAMETOOLONG for a path the kernel refuses; the file may then hold partial data).
int write_file_synced(const std::string& path, std::string_view bytes);

// Atomically renames from onto to (replacing it). 0 or errno.
int rename_replace(const std::string& from, const std::string& to);

// Removes an empty folder. 0 or errno (ENOTEMPTY for one that holds anything).
int remove_empty_dir(const std::string& path);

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

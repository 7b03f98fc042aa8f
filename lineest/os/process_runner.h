// Runs one outside program to its end and collects what it prints.
//
// The program is started with posix_spawn from an argument vector (no shell, no
// PATH search: argv[0] is the full path), standard input from /dev/null,
// standard output and standard error into one pipe, in a process group of its
// own. Its output is kept up to a cap (further bytes are read and dropped so the
// child never blocks on a full pipe). When the time-out passes, the whole group
// is killed. The child is always reaped before the call returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace lineest::os {

struct ProcessRunOptions {
  std::chrono::milliseconds timeout{3000};
  std::size_t output_cap_bytes = 65536;
};

enum class ProcessRunOutcome {
  finished,      // ran and closed its output (and exited, or was stopped after it)
  pipe_failed,   // no pipe could be made (error_code)
  spawn_failed,  // the program could not be started (error_code)
  timed_out,     // still running at the time-out; its group was killed and reaped
};

struct ProcessRun {
  ProcessRunOutcome outcome = ProcessRunOutcome::spawn_failed;
  int error_code = 0;        // errno of a pipe or spawn failure
  std::string output;        // standard output and error, at most the cap; only when finished
  bool output_cut = false;   // bytes beyond the cap were dropped
  int exit_status = -1;      // the exit code, or -1 when it ended by a signal or was killed
};

// argv must not be empty; argv[0] is the program's path.
[[nodiscard]] ProcessRun run_process(const std::vector<std::string>& argv, const ProcessRunOptions& options);

// True when path names a regular file (symlinks followed) that the caller may execute.
bool is_executable_file(const std::string& path);

enum class TrustedReadOutcome {
  read,         // out holds the content
  missing,      // no such file
  untrusted,    // not a regular file, not owned by root, or writable by group or others
  too_large,    // above max_bytes
  failed,       // could not be opened or read
};
// Reads a configuration file only when it is a regular file owned by root (uid 0)
// that neither its group nor others may write. The checks and the read use one
// open descriptor, so the file cannot be swapped between them.
TrustedReadOutcome read_root_owned_file(const std::string& path, std::size_t max_bytes, std::string& out);

}  // namespace lineest::os

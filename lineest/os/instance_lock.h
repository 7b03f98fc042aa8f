// One running widget per user: a lock file held with flock for the life of the
// process, and a Unix datagram socket beside it on which a second start asks the
// running one to surface ("activate") or to close ("close").
//
// The folder is $XDG_RUNTIME_DIR when it is an absolute path to a directory of this
// user with mode 0700, else a private folder /tmp/teqo_ledrix-<uid> that is created
// 0700 and must be a real directory (not a link) owned by this user. Commands are
// accepted only from the same uid (the kernel's SCM_CREDENTIALS). Results are
// values; nothing here prints, throws or exits.
#pragma once

#include <optional>
#include <string>

namespace lineest::os {

// The private runtime folder, created when it is the /tmp fallback; empty when no
// safe folder can be had.
std::string instance_runtime_dir();

enum class InstanceClaim { first, already_running, failed };
const char* to_string(InstanceClaim claim);

struct InstanceLock {
  int lock_fd = -1;     // held with LOCK_EX while this process is the instance
  int socket_fd = -1;   // bound datagram socket (non-blocking) receiving commands
  std::string socket_path;
};

// Tries to become the one instance named name in dir. On first, out holds the lock
// and the bound socket. already_running: another process holds the lock.
InstanceClaim claim_single_instance(const std::string& dir, const std::string& name, InstanceLock& out);

// Sends one command to the running instance, retrying the connection for up to
// retry_ms (the first instance may still be binding its socket). True when sent.
bool send_instance_command(const std::string& dir, const std::string& name, const std::string& command,
                           int retry_ms);

// Reads one pending command from the instance socket; empty when none is pending
// or the sender is another user (such a datagram is read and dropped).
std::optional<std::string> receive_instance_command(int socket_fd);

// Closes the socket (removing its file) and releases the lock.
void release_single_instance(InstanceLock& lock);

}  // namespace lineest::os

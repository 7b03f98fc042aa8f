// The packet capture of the per-flow tier, kernel side: the privileged helper
// teqo-capture captures the measured interface on a socket it never gives
// away and passes header records through a pipe; this process reads the pipe
// and never holds a packet socket or a privilege. Also: the group that may run the
// helper (teqo-capture), read from the process's own groups and the group
// database, and the one elevated step that changes the membership (pkexec).
// Nothing here throws, prints or exits.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace lineest::os {

inline constexpr const char* kCaptureGroup = "teqo-capture";

// The installed places of the helper, in the order they are looked at: beside
// the running program (libexec/teqo-ledrix under the prefix it was installed
// to, which `cmake --install --prefix` may have changed), where this build's
// install puts it (its configured prefix), then /usr and /usr/local.
std::vector<std::string> capture_helper_candidates();
// Where the helper is looked for: $TEQO_CAPTURE_HELPER when set (tests, a
// private install), else the first of the candidates that exists (the first
// one when none does).
std::string capture_helper_path();

// The helper's outcome. step: "" (ok), "spawn", "helper" (it exited with
// helper_exit), "receive" (no ready record came in time), "reply" (a
// malformed ready record).
struct CaptureOpen {
  int fd = -1;   // the read end of the helper's pipe, owned by the caller on success
  int pid = -1;  // the helper, running while the pipe is open
  std::uint32_t snap_bytes = 0;
  std::string step;
  int error = 0;         // errno of the failed step
  int helper_exit = -1;  // the helper's exit code (-1: signal or not run)
  bool ok() const { return fd >= 0; }
};
// Starts the helper on ifname and waits up to timeout_ms for its ready record.
// The helper keeps the packet socket; this process only ever holds the pipe.
CaptureOpen open_capture_via_helper(const std::string& helper, const std::string& ifname, int timeout_ms);

// One frame as the helper passed it: its header bytes only.
struct RingFrame {
  const std::uint8_t* data = nullptr;
  std::uint32_t caplen = 0;
  std::uint32_t wirelen = 0;
  std::int64_t time_ns = 0;  // CLOCK_MONOTONIC
  std::uint8_t pkttype = 0;
  std::uint16_t protocol = 0;
  std::uint16_t hatype = 0;  // ARPHRD_* of the interface
};

// The helper's records (see tools/capture/teqo-capture.cpp) in data: each
// whole frame record goes to fn, drop counts are added to drops. Returns the
// bytes of whole records read (a cut record at the end waits for more), or -1
// when a record is malformed. Pure: no kernel.
long parse_capture_records(const std::uint8_t* data, std::size_t size, const std::function<void(const RingFrame&)>& fn,
                           std::uint32_t& drops);
inline constexpr std::uint32_t kMaxCaptureRecordBytes = 256;  // header bytes of one frame record, at most

// An interface the helper may capture when the measured one is not known yet
// (the access probe): the first one, by index, that is up and no loopback;
// empty when there is none.
std::string first_capture_interface();

// The program's end of a running helper.
class CaptureStream {
 public:
  CaptureStream() = default;
  ~CaptureStream();
  CaptureStream(const CaptureStream&) = delete;
  CaptureStream& operator=(const CaptureStream&) = delete;
  // Takes ownership of the pipe and the helper of a successful open.
  void attach(const CaptureOpen& opened);
  // Waits up to timeout_ms for records, hands each frame to fn. Returns the
  // frames read, 0 on a time-out, -EPIPE when the helper has ended, -EPROTO
  // on a malformed record, -errno on a failure.
  int read_batch(int timeout_ms, const std::function<void(const RingFrame&)>& fn);
  // Frames the helper's ring dropped since the last call.
  std::uint32_t take_drops();
  // Closes the pipe (the helper then ends) and waits for the helper.
  void close();

 private:
  int fd_ = -1;
  int pid_ = -1;
  std::vector<std::uint8_t> buf_;
  std::size_t used_ = 0;
  std::uint32_t drops_ = 0;
};

// CPU time of the calling thread, nanoseconds (CLOCK_THREAD_CPUTIME_ID).
std::int64_t thread_cpu_ns();

// ---- the group ----
struct CaptureGroupFacts {
  bool helper_installed = false;  // the helper exists and this user may run it or could after a grant
  bool group_exists = false;
  bool process_in_group = false;  // the group is among this process's groups
  bool account_in_group = false;  // the group database lists this user
  bool elevation_found = false;   // pkexec is on PATH: a grant can ask for approval
};
CaptureGroupFacts read_capture_group_facts(const std::string& helper, const std::string& group = kCaptureGroup);

// The elevated child's work: adds (or removes) the user named by PKEXEC_UID
// to the group, through gpasswd with a fixed environment. Only as root, only
// for the user pkexec names; never from an argument. True on success
// (including "already a member" when adding and "not a member" when removing).
bool change_capture_group_membership(bool add, const std::string& group = kCaptureGroup);

// The unprivileged side: re-runs self_exe with "--grant-capture-group" (or
// "--revoke-capture-group") through pkexec and waits up to timeout_ms.
// 0 done, 1 declined (pkexec's 126: dismissed or not authorised), 2 failed.
int relaunch_for_capture_group(bool grant, const std::string& self_exe, int timeout_ms);

// This program's own path (/proc/self/exe); empty when unknown.
std::string own_executable_path();

}  // namespace lineest::os

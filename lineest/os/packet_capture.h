// The packet capture of the per-flow tier, kernel side: the privileged helper
// teqo-capture opens a headers-only TPACKET_V3 ring and passes its descriptor
// over a socket pair (this process never holds a privilege); the ring is then
// mapped here and read block by block. Also: the group that may run the
// helper (teqo-capture), read from the process's own groups and the group
// database, and the one elevated step that changes the membership (pkexec).
// Nothing here throws, prints or exits.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace lineest::os {

inline constexpr const char* kCaptureGroup = "teqo-capture";

// Where the helper is looked for: $TEQO_CAPTURE_HELPER when set (tests, a
// private install), else the first of the installed paths that exists.
std::string capture_helper_path();

struct CaptureRingGeometry {
  std::uint32_t block_bytes = 0;
  std::uint32_t block_count = 0;
  std::uint32_t snap_bytes = 0;
};

// The helper's outcome. step: "" (ok), "spawn", "helper" (it exited with
// helper_exit), "receive" (no descriptor came), "reply" (a malformed line).
struct CaptureOpen {
  int fd = -1;  // owned by the caller on success
  CaptureRingGeometry geometry;
  std::string step;
  int error = 0;         // errno of the failed step
  int helper_exit = -1;  // the helper's exit code (-1: signal or not run)
  bool ok() const { return fd >= 0; }
};
CaptureOpen open_capture_via_helper(const std::string& helper, const std::string& ifname, int timeout_ms);

// One frame of a ring block.
struct RingFrame {
  const std::uint8_t* data = nullptr;
  std::uint32_t caplen = 0;
  std::uint32_t wirelen = 0;
  std::int64_t time_ns = 0;  // CLOCK_MONOTONIC
  std::uint8_t pkttype = 0;
  std::uint16_t protocol = 0;
  std::uint16_t hatype = 0;  // ARPHRD_* of the interface
};

class PacketRing {
 public:
  PacketRing() = default;
  ~PacketRing();
  PacketRing(const PacketRing&) = delete;
  PacketRing& operator=(const PacketRing&) = delete;
  // Takes ownership of fd; errno-style error (0 ok).
  int map(int fd, const CaptureRingGeometry& geometry);
  // Waits up to timeout_ms for a full (or timed-out) block, hands each of its
  // frames to fn and returns the block to the kernel. Returns the frames read,
  // 0 on a time-out, -errno on a failure.
  int read_block(int timeout_ms, const std::function<void(const RingFrame&)>& fn);
  // Frames the kernel dropped since the last call (PACKET_STATISTICS).
  std::uint32_t take_drops();
  void close();

 private:
  int fd_ = -1;
  std::uint8_t* map_ = nullptr;
  std::size_t map_bytes_ = 0;
  CaptureRingGeometry geometry_;
  std::uint32_t next_block_ = 0;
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

// The unprivileged side: re-runs self_exe with "--grant-etw-group" (or
// "--revoke-etw-group") through pkexec and waits up to timeout_ms.
// 0 done, 1 declined (pkexec's 126: dismissed or not authorised), 2 failed.
int relaunch_for_capture_group(bool grant, const std::string& self_exe, int timeout_ms);

// This program's own path (/proc/self/exe); empty when unknown.
std::string own_executable_path();

}  // namespace lineest::os

// The per-flow capture: the one object through which per-connection evidence
// enters the estimator. On Linux the small privileged helper teqo-capture
// captures the measured interface on a packet ring it keeps to itself and
// passes each frame's headers (and the ring's drops) through a pipe; a
// consumer thread decodes each frame
// into the byte table, the flow-event queue, the UDP batches and the ICMP ring,
// from which the estimator thread drains. The open TCP connections at start
// come from an unprivileged sock_diag dump (the "rundown" that seeds it); a
// dump once a second while it runs adds the kernel's smoothed RTT of the
// connections it has seen (SocketRttPoll).
//
// Every operation takes the owning pointer by reference and does nothing
// (false, 0, an empty result) when it is null. Lock order where locks nest:
// settings, then status, then table or batch.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lineest/capture/capture_records.h"
#include "lineest/capture/flow_stores.h"
#include "lineest/capture/tcb_byte_table.h"
#include "lineest/netenv/offload_evidence.h"

namespace lineest {

// Where UDP and TCP byte events are mirrored (the usage recorder, adapted by
// the estimator). Called on the capture thread.
class EtwUsageSink {
 public:
  virtual ~EtwUsageSink() = default;
  virtual bool recording() const = 0;
  virtual void on_udp(const EtwUdpSample& sample) = 0;
  virtual void on_tcp_stats(const TcpStatsSample& sample) = 0;
};

// One captured frame as the helper passes it (its headers).
struct CapturedFrame {
  const std::uint8_t* data = nullptr;
  std::uint32_t caplen = 0;   // bytes present (the snap length cuts payloads)
  std::uint32_t wirelen = 0;  // the frame's full length
  std::int64_t time = 0;      // capture clock ticks
  std::uint8_t pkttype = 0;   // PACKET_HOST 0, BROADCAST 1, MULTICAST 2, OTHERHOST 3, OUTGOING 4
  std::uint16_t protocol = 0; // link protocol (host order) when the ring gives it, else 0
  std::uint16_t hatype = 1;   // link type (ARPHRD_*): 1 Ethernet; tunnels (none, raw IP, PPP) carry bare IP
};

class EtwFlowCapture;
using EtwFlowCapturePtr = std::unique_ptr<EtwFlowCapture>;

class EtwFlowCapture {
 public:
  ~EtwFlowCapture();
  EtwFlowCapture(const EtwFlowCapture&) = delete;
  EtwFlowCapture& operator=(const EtwFlowCapture&) = delete;

  // ---- object ----
  static EtwFlowCapturePtr create();
  static void destroy(EtwFlowCapturePtr& capture);
  static void attach_usage_recorder(EtwFlowCapturePtr& capture, EtwUsageSink* sink);
  static std::int64_t qpc_frequency(EtwFlowCapturePtr& capture);
  // Linux: the interface the helper captures (before start; a change takes
  // effect at the next start).
  static void set_interface(EtwFlowCapturePtr& capture, const std::string& ifname);
  // Which datagrams are the program's own: a packet shows no process, so a
  // datagram whose local port is one of our UDP sockets gets our pid, any
  // other pid 0. Unless one is set, a live session reads our sockets from the
  // kernel's tables (OwnUdpPorts) and a replay leaves every pid 0. Set only
  // while no session runs.
  using OwnUdpPort = std::function<bool(std::uint16_t local_port, bool v6, std::int64_t time)>;
  static void set_own_udp_port(EtwFlowCapturePtr& capture, std::uint32_t own_pid, OwnUdpPort own);
  // The link's MTU: a frame longer than it is an offload unit (coalesced or to be split).
  static void set_link_mtu(EtwFlowCapturePtr& capture, std::uint32_t mtu);

  // ---- session ----
  // True when the capture runs afterwards. `name` is the session's name (kept
  // for the trace; default "TeqoLedrix-EtwFlow").
  static bool start(EtwFlowCapturePtr& capture, const std::optional<std::string>& name = std::nullopt);
  static void stop(EtwFlowCapturePtr& capture);
  static EtwCaptureStatus status(EtwFlowCapturePtr& capture);
  static bool set_extended_keywords(EtwFlowCapturePtr& capture, bool on);
  // On: the offload evidence sums start from zero and count until switched off.
  static bool set_rsc_level(EtwFlowCapturePtr& capture, bool on);
  static std::uint64_t keyword_mask(EtwFlowCapturePtr& capture, bool extended);

  // ---- drains (estimator thread) ----
  // Calls back with each active entry under the table lock (the callback must
  // not call into the capture), returns the window's sums and starts the next.
  static ByteDrainTotals drain_byte_entries(EtwFlowCapturePtr& capture,
                                            const std::function<void(const EtwByteEntry&)>& callback);
  static std::uint32_t drain_flow_events(EtwFlowCapturePtr& capture,
                                         const std::function<void(const EtwFlowEvent&)>& callback,
                                         std::uint32_t limit);
  static std::uint32_t drain_udp_samples(EtwFlowCapturePtr& capture,
                                         const std::function<void(const EtwUdpSample&)>& callback);
  static void reset_icmp_witness(EtwFlowCapturePtr& capture);
  // The offload evidence gathered so far; the sums start again from zero.
  static OffloadEvidenceSums take_offload_evidence(EtwFlowCapturePtr& capture);
  static std::uint32_t drain_icmp_ring(EtwFlowCapturePtr& capture);
  // Copies of the ring's records without taking them (diagnostics).
  static IcmpWitnessCounters icmp_counters(EtwFlowCapturePtr& capture, int* ring_fill);

  // ---- decoding (capture thread; tests and the replay benchmark feed frames directly) ----
  static void on_frame(EtwFlowCapturePtr& capture, const CapturedFrame& frame);
  // A start without a ring: the decoder and stores run as in a session, fed
  // through on_frame (replays). False when a session already runs.
  static bool start_replay(EtwFlowCapturePtr& capture);

  struct Impl;

 private:
  EtwFlowCapture();
  std::unique_ptr<Impl> impl_;
};

// The connection id of a TCP connection: a hash of its two ends (IPv4
// addresses in the first 4 bytes), never 0.
std::uint64_t flow_tcb(const std::array<std::uint8_t, 16>& local, std::uint16_t local_port,
                       const std::array<std::uint8_t, 16>& remote, std::uint16_t remote_port, bool v6);

// Capture clock of this process (CLOCK_MONOTONIC nanoseconds).
std::int64_t capture_clock_now();

}  // namespace lineest

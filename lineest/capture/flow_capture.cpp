/*
 * Turns captured frames into per-connection evidence that another thread collects in batches. In a
 * live session start() opens the helper's stream, queues the connections already open, then
 * launches a consumer whose run() loop hands each frame to decode_one(), which picks out the
 * direction and passes the packet to the TCP, UDP or ICMP handler. The handlers write to the byte
 * table, event queue, UDP batches and ICMP ring, and the drain calls empty these under the same
 * mutexes or through the batch object. A replay skips the stream and thread and feeds decode_one()
 * through on_frame(). Decoder state such as the meters and close slots has no lock, so one thread
 * at a time may decode, and stop() joins the consumer before clearing it.
 */
#include "lineest/capture/flow_capture.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "lineest/base/thread_body.h"
#include "lineest/capture/own_udp_ports.h"
#include "lineest/capture/packet_decode.h"
#include "lineest/capture/socket_rtt_poll.h"
#include "lineest/os/packet_capture.h"
#include "lineest/os/sock_diag.h"

namespace lineest {
namespace {

constexpr std::int64_t kTableCapacity = 8192;
constexpr const char* kDefaultSessionName = "TeqoLedrix-EtwFlow";
constexpr int kHelperTimeout_ms = 5000;        // the helper sets up its socket and says it is ready
constexpr int kRingWait_ms = 100;              // how soon the capture thread notices a stop
// A session still in the starting state after this long is reported as unseeded; status() derives
// that from start_time and does not store it.
constexpr std::int64_t kUnseededAfter_ms = 4000;
constexpr std::int64_t kStaleMeters_ms = 2000; // meters older than this read 0
constexpr double kDegradedCpuShare = 0.1;      // a tenth of one processor
constexpr std::uint64_t kBasicKeywords = 0x1400000000ULL;
constexpr std::uint64_t kExtendedKeywords = 0x1700000000ULL;
constexpr std::uint64_t kWitnessKeyword = 0x8000000000ULL;
constexpr int kNormalLevel = 4;
constexpr int kIcmpAvailable = 3;              // packets always carry ICMP: the witness is available
// Must stay a power of two: on_tcp() picks the slot by masking the hash with kCloseSlots - 1.
constexpr std::size_t kCloseSlots = 4096;      // remembered FIN/close states (direct-mapped)
constexpr std::uint8_t kPktHost = 0, kPktBroadcast = 1, kPktMulticast = 2, kPktOutgoing = 4;
// Bits of CloseSlot::bits. The two FIN directions are collected separately, since a connection
// counts as closed by FIN when both sides have sent one.
constexpr std::uint8_t kFinOut = 1, kFinIn = 2, kClosed = 4;
constexpr std::uint8_t kIcmpEchoReply = 0, kIcmpUnreachable = 3, kIcmpTimeExceeded = 11;
constexpr std::uint8_t kProtoTcp = 6, kProtoUdp = 17, kProtoIcmp = 1, kProtoIcmp6 = 58;
// Link types whose frames start at the IP header (a VPN's tun device, PPP).
constexpr std::uint16_t kHatypePpp = 512, kHatypeRawIp = 519, kHatypeNone = 0xFFFE;

// Event rate over windows of at least one interval. The rate changes when a later event closes the
// window, so it stays at its last value while nothing arrives; status() covers that case with its
// staleness test.
struct RateMeter {
  std::int64_t interval = kCaptureTicksPerSecond;
  std::int64_t window_start = 0;
  std::int64_t count = 0;
  double rate = 0;
  void tick(std::int64_t time, bool counted) {
    if (window_start <= 0) {
      // The first event opens a window and has no rate to report yet.
      window_start = time;
      count = 0;
    } else if (time < window_start) {
      // Time ran backwards, so the elapsed span would be negative; the window starts again and the
      // old rate is discarded.
      window_start = time;
      rate = 0;
      count = 0;
    } else if (time - window_start >= interval) {
      // Scaled by the true length of the window, which may exceed the interval: 3000 counted
      // events over 1.5 intervals give 2000 per interval.
      rate = static_cast<double>(count) / (static_cast<double>(time - window_start) / static_cast<double>(interval));
      count = 0;
      window_start = time;
    }
    // Counted after any window change, so the event that closes a window belongs to the next one.
    // Rundown events pass false and can open a window without raising the rate.
    if (counted) ++count;
  }
};

// The last processor-time reading and the share of one processor derived from it; update_meters()
// does the sampling. has_previous is separate because a reading of 0 is a valid baseline.
struct ProcessorMeter {
  std::int64_t interval = kCaptureTicksPerSecond;
  std::int64_t last_time = 0;
  std::int64_t last_cpu = 0;
  bool has_previous = false;
  double fraction = 0;
};

// The address bytes of a decoded packet as an endpoint.
EtwEndpoint endpoint_of(const std::array<std::uint8_t, 16>& a, bool v6, std::uint16_t port) {
  EtwEndpoint e;
  e.port = port;
  os::IpAddr ip;
  ip.family = v6 ? AF_INET6 : AF_INET;
  ip.bytes = a;
  bool mapped = false;
  if (v6) {
    static const std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    mapped = std::memcmp(a.data(), kMappedPrefix, 12) == 0;
    if (mapped) {
      ip.family = AF_INET;
      ip.bytes = {};
      std::memcpy(ip.bytes.data(), a.data() + 12, 4);
    }
  }
  e.addr = ip.to_string();
  e.is_v6 = ip.family == AF_INET6;
  const std::uint8_t* b = ip.bytes.data();
  if (e.is_v6) {
    bool zero = true;
    for (int i = 0; i < 16; ++i) zero = zero && b[i] == 0;
    bool lo = b[15] == 1;
    for (int i = 0; i < 15; ++i) lo = lo && b[i] == 0;
    e.unspecified = zero;
    e.loopback = lo;
    // Tests the ten-bit prefix fe80::/10: the top two bits of the second byte must be 10, so fe80
    // to febf match and fec0 does not.
    e.link_local = b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
  } else {
    e.unspecified = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
    e.loopback = b[0] == 127;
    e.link_local = b[0] == 169 && b[1] == 254;
  }
  return e;
}

}  // namespace

// Order matters: swapping the ends gives a different id, so callers must put this machine's end
// first for both directions of a connection to share one. The rundown and on_tcp() both use this
// function, which ties an already open connection to its later frames.
std::uint64_t flow_tcb(const std::array<std::uint8_t, 16>& local, std::uint16_t local_port,
                       const std::array<std::uint8_t, 16>& remote, std::uint16_t remote_port, bool v6) {
  // The family seeds the hash, so IPv4 bytes padded with zeros do not hash like the same 16 bytes
  // taken as IPv6.
  std::uint64_t h = splitmix64(v6 ? 6 : 4);
  auto mix = [&h](std::uint64_t v) { h = splitmix64(h ^ v); };
  std::uint64_t w[4] = {};
  std::memcpy(w, local.data(), 16);
  std::memcpy(w + 2, remote.data(), 16);
  for (std::uint64_t v : w) mix(v);
  // Both ports fit in one word without overlap: local 1 and remote 2 give 65538, while local 2 and
  // remote 1 give 131073.
  mix(static_cast<std::uint64_t>(local_port) << 16 | remote_port);
  // 0 is kept free because an unused CloseSlot holds tcb 0 and must not match a real connection.
  return h == 0 ? 1 : h;
}

namespace {

}  // namespace

std::int64_t capture_clock_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Adding tv_nsec unscaled relies on one tick being one nanosecond. A change of
  // kCaptureTicksPerSecond would need a conversion here.
  return static_cast<std::int64_t>(ts.tv_sec) * kCaptureTicksPerSecond + ts.tv_nsec;
}

const char* etw_capture_state_name(EtwCaptureState state) {
  switch (state) {
    case EtwCaptureState::idle: return "idle";
    case EtwCaptureState::starting: return "starting";
    case EtwCaptureState::seeded: return "seeded";
    case EtwCaptureState::unseeded: return "unseeded";
    case EtwCaptureState::degraded: return "degraded";
    case EtwCaptureState::failed: return "failed";
  }
  return "idle";
}

struct EtwFlowCapture::Impl {
  std::string session_name = kDefaultSessionName;
  std::string ifname;
  EtwUsageSink* usage = nullptr;  // set once before a session starts

  // status mutex
  std::mutex status_mutex;
  // Set by start() once the stream is open, or by start_replay(), and cleared by stop() after
  // everything has been reset.
  bool running = false;
  EtwCaptureStatus stored;
  std::deque<EtwFlowEvent> flow_events;
  // Capture clock at the session's start; 0 means no session, which keeps status() from timing out
  // a starting state.
  std::int64_t start_time = 0;
  std::int32_t rundown_count = 0;

  // table mutex
  std::mutex table_mutex;
  TcbByteTable table{kTableCapacity};
  IcmpWitnessRing icmp_ring;
  IcmpWitnessCounters icmp;
  OffloadEvidenceSums evidence;  // counted while evidence_window is set

  // settings mutex
  std::mutex settings_mutex;
  bool extended = false;
  int level = kNormalLevel;

  UdpSampleBatches udp;

  // capture thread only
  std::uint32_t own_pid = 0;
  EtwFlowCapture::OwnUdpPort own_udp_port;
  RateMeter rate;
  ProcessorMeter cpu;
  struct CloseSlot {
    std::uint64_t tcb = 0;
    std::uint8_t bits = 0;
  };
  std::vector<CloseSlot> close_slots = std::vector<CloseSlot>(kCloseSlots);
  SocketRttPoll srtt_poll{dump_socket_rtts, kCaptureTicksPerSecond};

  // atomics
  std::atomic<bool> stop_flag{false};
  // Atomic so that decode_one() can test it for each frame without taking the table lock while no
  // evidence is wanted.
  std::atomic<bool> evidence_window{false};
  std::atomic<std::uint32_t> link_mtu{0};
  std::atomic<double> events_per_s{0};
  std::atomic<double> consumer_cpu{0};
  std::atomic<std::int64_t> latest_event_clock{0};
  std::atomic<std::uint64_t> udp_parse_failures{0};
  std::atomic<std::uint32_t> events_lost{0};
  std::atomic<std::uint32_t> buffers_read{0};
  // -1 until the consumer ends, 0 after an ordinary stop, otherwise the positive error code that
  // ended reading.
  std::atomic<int> thread_result{-1};

  // the helper's records (capture thread while it runs; start and stop otherwise)
  os::CaptureStream stream;
  std::thread consumer;

  void update_meters(std::int64_t time, bool is_rundown);
  void reset();
  void push_flow_event(EtwFlowEvent&& e, bool is_rundown);
  void on_tcp(const DecodedPacket& p, bool outbound, std::int64_t time);
  void on_udp(const DecodedPacket& p, bool outbound, std::int64_t time);
  void on_icmp(const DecodedPacket* p, bool outbound, std::int64_t time);
  void count_event(std::int64_t time);
  void rundown();
  void run();
  void decode_one(const CapturedFrame& frame);
};

// Called for each IP frame and each rundown row. The results go out through atomics, so status()
// can read them without a lock shared with the decoder.
void EtwFlowCapture::Impl::update_meters(std::int64_t time, bool is_rundown) {
  rate.tick(time, !is_rundown);
  events_per_s.store(rate.rate, std::memory_order_relaxed);
  // At most one processor-time reading per interval, unless time runs backwards. Rundown rows are
  // excluded because they run on the thread that called start(), whose processor time would be a
  // false baseline for the consumer.
  if (!is_rundown && (!cpu.has_previous || time < cpu.last_time || time - cpu.last_time >= cpu.interval)) {
    const std::int64_t reading = os::thread_cpu_ns();
    // When either clock went backwards the old fraction stays and the reading below becomes the
    // new baseline.
    if (cpu.has_previous && cpu.last_time < time && reading >= cpu.last_cpu) {
      const double elapsed = static_cast<double>(time - cpu.last_time) / static_cast<double>(cpu.interval);
      // The reading is in nanoseconds and the elapsed time in seconds: 50,000,000 ns used over 1 s
      // gives 0.05, below the degraded threshold of 0.1.
      cpu.fraction = elapsed > 0 ? static_cast<double>(reading - cpu.last_cpu) / 1e9 / elapsed : 0;
    }
    cpu.has_previous = true;
    cpu.last_time = time;
    cpu.last_cpu = reading;
    consumer_cpu.store(cpu.fraction, std::memory_order_relaxed);
  }
  // The present time rather than the frame's, because status() subtracts it from the same clock to
  // judge staleness; replayed frames may carry much older times.
  latest_event_clock.store(capture_clock_now(), std::memory_order_relaxed);
}

void EtwFlowCapture::Impl::count_event(std::int64_t time) {
  std::lock_guard lock(status_mutex);
  ++stored.events;
  // Keeps the largest time seen, so a frame delivered out of order cannot move it back.
  stored.last_event_time = std::max(stored.last_event_time, time);
}

// Also counts the event in the status totals. The first rundown row moves a starting session to
// seeded; other states are left as they are.
void EtwFlowCapture::Impl::push_flow_event(EtwFlowEvent&& e, bool is_rundown) {
  std::lock_guard lock(status_mutex);
  ++stored.events;
  if (is_rundown) {
    stored.rundown_events = ++rundown_count;
    stored.rundown_version = e.version;
    if (stored.state == EtwCaptureState::starting) stored.state = EtwCaptureState::seeded;
  }
  stored.last_event_time = std::max(stored.last_event_time, e.time);
  // A full queue gives up its oldest event and counts the drop, so the capture thread does not
  // wait for a slow reader.
  if (flow_events.size() >= kFlowEventQueueCap) {
    flow_events.pop_front();
    ++stored.flow_event_drops;
  }
  flow_events.push_back(std::move(e));
}

// Views the packet from this machine's side, updates the close state, merges the sequence numbers
// into the table, and queues an event on a handshake's second segment or a close. The close state
// comes first because it decides whether the rest may run.
void EtwFlowCapture::Impl::on_tcp(const DecodedPacket& p, bool outbound, std::int64_t time) {
  const bool v6 = p.ip_version == 6;
  const auto& local = outbound ? p.src : p.dst;
  const auto& remote = outbound ? p.dst : p.src;
  const std::uint16_t lport = outbound ? p.src_port : p.dst_port;
  const std::uint16_t rport = outbound ? p.dst_port : p.src_port;
  const std::uint64_t tcb = flow_tcb(local, lport, remote, rport, v6);
  CloseSlot& cs = close_slots[splitmix64(tcb) & (kCloseSlots - 1)];
  // Direct-mapped: a connection that hashes to an occupied slot takes it over and starts with no
  // bits, and the earlier holder's bits are forgotten.
  if (cs.tcb != tcb) cs = CloseSlot{tcb, 0};
  const bool syn = p.tcp_flags & kTcpSyn;
  const bool ack = p.tcp_flags & kTcpAck;
  // The same addresses and ports give the same id when a port is reused, so a SYN must clear the
  // old closed mark or the new connection would be ignored.
  if (syn) cs.bits = 0;
  // Until a new handshake, frames of a closed connection (its last ACKs, the
  // segments still in flight when it was reset) belong to no connection: an
  // entry made from them would stay unowned, since no close event removes it.
  if (cs.bits & kClosed) {
    count_event(time);
    return;
  }
  auto lifecycle = [&](EtwFlowKind kind, std::uint16_t id) {
    EtwFlowEvent e;
    e.kind = kind;
    e.event_id = id;
    e.time = time;
    e.tcb = tcb;
    e.local = endpoint_of(local, v6, lport);
    e.remote = endpoint_of(remote, v6, rport);
    if (kind == EtwFlowKind::connect) e.state = kFlowStateEstablished;
    return e;
  };
  if (syn && ack) {
    // The handshake's second segment: inbound when this side opened, outbound when it answered.
    push_flow_event(lifecycle(EtwFlowKind::connect, outbound ? kEventAccept : kEventConnect), false);
  }
  TcpStatsSample s;
  s.tcb = tcb;
  s.time = time;
  if (outbound) {
    // SYN and FIN each occupy one sequence number besides the payload: seq 1000 with 100 bytes and
    // a FIN gives snd_max 1101. The 32-bit sum wraps as TCP sequence numbers do.
    const std::uint32_t seq_len = p.payload_bytes + (syn ? 1 : 0) + ((p.tcp_flags & kTcpFin) ? 1 : 0);
    s.seq_no = p.seq;
    s.snd_max = p.seq + seq_len;
    s.rcv_wnd = p.window;
    s.present = kStatSeqNo | kStatSndMax | kStatRcvWnd;
    if (ack) {
      s.rcv_nxt = p.ack;
      s.present |= kStatRcvNxt;
    }
  } else if (ack) {
    // An inbound acknowledgement tells how far our sent data has arrived. An inbound segment
    // without ACK leaves present at 0, so neither the table nor the sink is touched.
    s.snd_una = p.ack;
    s.present = kStatSndUna;
  }
  if (s.present != 0) {
    std::lock_guard lock(table_mutex);
    table.merge_stats(s);
  }
  // Called after the table lock is released, so a slow sink does not hold up the drains.
  if (usage && s.present != 0 && usage->recording()) usage->on_tcp_stats(s);
  const bool rst = p.tcp_flags & kTcpRst;
  if (p.tcp_flags & kTcpFin) cs.bits |= outbound ? kFinOut : kFinIn;
  const bool both_fin = (cs.bits & (kFinOut | kFinIn)) == (kFinOut | kFinIn);
  if ((rst || both_fin) && !(cs.bits & kClosed)) {
    // From here on, later frames of this connection take the early return above until a SYN clears
    // the mark.
    cs.bits |= kClosed;
    EtwFlowEvent e = lifecycle(EtwFlowKind::close, rst ? kEventCloseReset : kEventCloseFin);
    {
      // Erased after the merge, so final_entry includes what this last segment reported. The lock
      // must end before push_flow_event() takes the status lock: status() takes the table lock
      // while holding the status lock, and the opposite order could deadlock.
      std::lock_guard lock(table_mutex);
      e.has_final_entry = table.erase(tcb, &e.final_entry);
    }
    push_flow_event(std::move(e), false);
    return;
  }
  count_event(time);
}

// Builds one sample per datagram, with the remote address both as raw bytes and as text, then
// gives it to the batches and, while it records, to the sink.
void EtwFlowCapture::Impl::on_udp(const DecodedPacket& p, bool outbound, std::int64_t time) {
  const bool v6 = p.ip_version == 6;
  EtwUdpSample s;
  s.time = time;
  s.bytes = p.payload_bytes;
  s.messages = 1;
  s.local_port = outbound ? p.src_port : p.dst_port;
  s.remote_port = outbound ? p.dst_port : p.src_port;
  const EtwEndpoint remote = endpoint_of(outbound ? p.dst : p.src, v6, s.remote_port);
  // Matched now, while the socket that carried the datagram is most likely still open.
  if (own_udp_port && own_udp_port(s.local_port, remote.is_v6, time)) s.pid = own_pid;
  s.flags = kUdpFlagRemoteValid | (outbound ? kUdpFlagSend : 0) | (remote.is_v6 ? kUdpFlagV6 : 0) |
            (remote.loopback ? kUdpFlagLoopback : 0) | (remote.unspecified ? kUdpFlagUnspecified : 0) |
            (remote.link_local ? kUdpFlagLinkLocal : 0);
  const auto& raw = outbound ? p.dst : p.src;
  if (remote.is_v6) {
    s.addr_raw = raw;
  } else if (v6) {
    std::memcpy(s.addr_raw.data(), raw.data() + 12, 4);  // an IPv4-mapped address
  } else {
    std::memcpy(s.addr_raw.data(), raw.data(), 4);
  }
  // Text that would fill the buffer is cut to one byte less than its size, and addr_text_len gives
  // the length actually copied.
  const std::size_t n = std::min<std::size_t>(remote.addr.size(), s.addr_text.size() - 1);
  std::memcpy(s.addr_text.data(), remote.addr.data(), n);
  s.addr_text_len = static_cast<std::uint8_t>(n);
  udp.push(s);
  if (usage && usage->recording()) usage->on_udp(s);
  count_event(time);
}

// A null packet, or one without a transport header, is recorded as undecoded with the time alone
// filled in.
void EtwFlowCapture::Impl::on_icmp(const DecodedPacket* p, bool outbound, std::int64_t time) {
  IcmpRecord r;
  r.time = time;
  const bool decoded = p != nullptr && p->transport;
  if (decoded) {
    r.direction = outbound ? 0 : 1;
    r.ip_version = p->protocol == kProtoIcmp ? 4 : p->protocol == kProtoIcmp6 ? 6 : 0;
    r.type = p->icmp_type;
    r.code = p->icmp_code;
    if (r.direction == 1 && r.ip_version == 4) {
      // Inbound ICMPv4 alone can be a witness, since these type numbers are ICMPv4's. A
      // time-exceeded message (type 11) gives 1, unreachable 2, an echo reply 3, and other types
      // 0; outbound and ICMPv6 records keep 0.
      r.witness = r.type == kIcmpEchoReply ? 3 : r.type == kIcmpUnreachable ? 2 : r.type == kIcmpTimeExceeded ? 1 : 0;
    }
    if (r.witness != 0) {
      std::memcpy(r.source.data(), p->src.data(), 4);
      // An all-zero source names no hop, so the record is kept but marked as having none.
      r.has_hop = p->src[0] != 0 || p->src[1] != 0 || p->src[2] != 0 || p->src[3] != 0;
    }
  }
  {
    std::lock_guard lock(table_mutex);
    count_icmp_record(icmp, icmp_ring, r, decoded);
  }
  count_event(time);
}

// Runs on the thread that calls start(), before the consumer exists. It can therefore use the
// unlocked meters, and its events precede those of captured frames in the queue.
void EtwFlowCapture::Impl::rundown() {
  // Open connections at start, as the first (rundown) events. The dump itself
  // completing seeds the capture: a seat with no open connection has nothing to seed.
  std::vector<os::TcpSocketRow> rows;
  bool dumped = false;
  // The families are dumped independently: if one fails, the rows of the other still seed the
  // capture. If both fail, the state stays starting and status() later reports unseeded.
  for (int family : {AF_INET, AF_INET6}) {
    auto r = os::dump_tcp_sockets(family, 1U << os::kTcpEstablished);
    if (r.ok()) {
      dumped = true;
      rows.insert(rows.end(), r.value.begin(), r.value.end());
    }
  }
  // One time for the whole dump, as the rows describe a single moment.
  const std::int64_t now = capture_clock_now();
  for (const os::TcpSocketRow& row : rows) {
    const SocketRowEnds ends = socket_row_ends(row);
    EtwFlowEvent e;
    e.kind = EtwFlowKind::rundown;
    e.event_id = kEventRundown;
    e.time = now;
    e.tcb = flow_tcb(ends.local, row.local_port, ends.remote, row.remote_port, ends.v6);
    e.local = endpoint_of(ends.local, ends.v6, row.local_port);
    e.remote = endpoint_of(ends.remote, ends.v6, row.remote_port);
    e.state = kFlowStateEstablished;
    e.uid = row.uid;
    e.inode = row.inode;
    update_meters(now, true);
    push_flow_event(std::move(e), true);
  }
  if (dumped) {
    std::lock_guard lock(status_mutex);
    // Needed when the dump succeeded with no rows, since push_flow_event() then never ran to make
    // this change.
    if (stored.state == EtwCaptureState::starting) stored.state = EtwCaptureState::seeded;
  }
}

// The consumer's loop: read a batch, decode it, collect the drops, then refresh the RTTs. A quiet
// interface still returns from the read after kRingWait_ms, which bounds how long a stop has to
// wait for it.
void EtwFlowCapture::Impl::run() {
  int result = 0;
  while (!stop_flag.load()) {
    const int n = stream.read_batch(kRingWait_ms, [this](const os::RingFrame& f) {
      CapturedFrame frame{f.data, f.caplen, f.wirelen, f.time_ns, f.pkttype, f.protocol, f.hatype};
      decode_one(frame);
    });
    if (n < 0) {
      // A negative return is a negated error code; stored as a positive number, status() can show
      // it as the session's error.
      result = -n;
      break;
    }
    // Counts batches that held at least one frame, not frames or empty waits.
    if (n > 0) buffers_read.fetch_add(1, std::memory_order_relaxed);
    events_lost.fetch_add(stream.take_drops(), std::memory_order_relaxed);
    // The kernel's smoothed RTT of the connections seen so far.
    const std::vector<TcpStatsSample> srtts = srtt_poll.poll(capture_clock_now());
    if (!srtts.empty()) {
      std::lock_guard lock(table_mutex);
      merge_socket_srtts(table, srtts);
    }
  }
  thread_result.store(result);
}

// Call with the consumer joined, because the meters, close slots and RTT poll are cleared without
// a lock. The interface name, usage sink and link MTU are left in place for the next session.
void EtwFlowCapture::Impl::reset() {
  {
    std::lock_guard lock(settings_mutex);
    extended = false;
    level = kNormalLevel;
  }
  evidence_window = false;
  {
    std::lock_guard lock(table_mutex);
    table.clear();
    icmp_ring.clear();
    icmp = {};
    evidence = {};
  }
  udp.clear();
  udp_parse_failures = 0;
  events_per_s = 0;
  consumer_cpu = 0;
  latest_event_clock = 0;
  events_lost = 0;
  buffers_read = 0;
  rate = RateMeter{};
  cpu = ProcessorMeter{};
  close_slots.assign(kCloseSlots, CloseSlot{});
  srtt_poll.reset();
  std::lock_guard lock(status_mutex);
  flow_events.clear();
  rundown_count = 0;
  start_time = 0;
  thread_result = -1;
  stored = EtwCaptureStatus{};
}

EtwFlowCapture::EtwFlowCapture() : impl_(std::make_unique<Impl>()) {}
// The join must come first: destroying a joinable std::thread ends the process, and the stream may
// not be closed while the consumer reads it.
EtwFlowCapture::~EtwFlowCapture() {
  Impl& m = *impl_;
  m.stop_flag = true;
  if (m.consumer.joinable()) m.consumer.join();
  m.stream.close();
}

// The constructor is private, so std::make_unique could not call it.
EtwFlowCapturePtr EtwFlowCapture::create() { return EtwFlowCapturePtr(new EtwFlowCapture()); }

void EtwFlowCapture::destroy(EtwFlowCapturePtr& capture) {
  if (!capture) return;
  stop(capture);
  capture.reset();
}

void EtwFlowCapture::attach_usage_recorder(EtwFlowCapturePtr& capture, EtwUsageSink* sink) {
  // The pointer is not owned and the capture thread reads it without a lock, so the sink must
  // outlive the session.
  if (capture) capture->impl_->usage = sink;
}

std::int64_t EtwFlowCapture::qpc_frequency(EtwFlowCapturePtr&) { return kCaptureTicksPerSecond; }

void EtwFlowCapture::set_interface(EtwFlowCapturePtr& capture, const std::string& ifname) {
  if (capture) capture->impl_->ifname = ifname;
}

void EtwFlowCapture::set_own_udp_port(EtwFlowCapturePtr& capture, std::uint32_t own_pid, OwnUdpPort own) {
  if (!capture) return;
  capture->impl_->own_pid = own_pid;
  capture->impl_->own_udp_port = std::move(own);
}

void EtwFlowCapture::set_link_mtu(EtwFlowCapturePtr& capture, std::uint32_t mtu) {
  // Atomic, so the MTU may change during a session; decode_one() reads the current value for each
  // unit it measures.
  if (capture) capture->impl_->link_mtu.store(mtu, std::memory_order_relaxed);
}

// Opens the stream first and marks the session running after that, so a failed start leaves
// running false and can be tried again. Calling it on a running session returns true and opens
// nothing.
bool EtwFlowCapture::start(EtwFlowCapturePtr& capture, const std::optional<std::string>& name) {
  if (!capture) return false;
  Impl& m = *capture->impl_;
  m.session_name = name.value_or(kDefaultSessionName);
  {
    std::lock_guard lock(m.status_mutex);
    if (m.running) return true;
    // Set before the helper is launched, and the lock is then released, so status() can show
    // starting during a wait of up to five seconds.
    m.stored.state = EtwCaptureState::starting;
    m.stored.error = 0;
    m.stored.failed_step.reset();
  }
  auto fail = [&](const char* step, int error) {
    std::lock_guard lock(m.status_mutex);
    m.stored.state = EtwCaptureState::failed;
    m.stored.error = error;
    m.stored.failed_step = step;
    return false;
  };
  if (m.ifname.empty()) return fail("start", ENODEV);
  const os::CaptureOpen opened = os::open_capture_via_helper(os::capture_helper_path(), m.ifname, kHelperTimeout_ms);
  // A positive exit code of the helper takes precedence over the system error: exit 3 is reported
  // as 3, exit 0 as opened.error.
  if (!opened.ok()) return fail("start", opened.helper_exit > 0 ? opened.helper_exit : opened.error);
  m.stream.attach(opened);
  if (!m.own_udp_port) {
    // Our sockets from the kernel's tables; a replay has none of ours.
    auto ports = std::make_shared<OwnUdpPorts>(read_udp_port_snapshot, capture_clock_now, kCaptureTicksPerSecond);
    m.own_pid = static_cast<std::uint32_t>(getpid());
    m.own_udp_port = [ports](std::uint16_t port, bool v6, std::int64_t time) { return ports->is_own(port, v6, time); };
  }
  {
    std::lock_guard lock(m.status_mutex);
    m.running = true;
    m.start_time = capture_clock_now();
    m.stored.extended_keywords = false;
  }
  // Must be cleared before the thread starts, or run() would leave its loop at once.
  m.stop_flag = false;
  m.rundown();
  // The lambda refers to the Impl, not to the caller's pointer variable, so the thread stays valid
  // if the owning pointer is moved.
  m.consumer = std::thread([&m] { run_thread_body("flow capture", {}, [&m] { m.run(); }); });
  return true;
}

// Starts no thread: frames are decoded on whichever thread calls on_frame(), and stop() ends the
// session as usual.
bool EtwFlowCapture::start_replay(EtwFlowCapturePtr& capture) {
  if (!capture) return false;
  Impl& m = *capture->impl_;
  std::lock_guard lock(m.status_mutex);
  if (m.running) return false;
  m.running = true;
  m.start_time = capture_clock_now();
  m.stored.state = EtwCaptureState::seeded;  // a replay has no start-up dump to wait for
  return true;
}

// The order is fixed: signal, join, close, reset. running goes false after the reset, so a new
// session cannot begin on half-cleared stores.
void EtwFlowCapture::stop(EtwFlowCapturePtr& capture) {
  if (!capture) return;
  Impl& m = *capture->impl_;
  m.stop_flag = true;
  if (m.consumer.joinable()) m.consumer.join();
  m.stream.close();
  m.reset();
  {
    std::lock_guard lock(m.status_mutex);
    m.running = false;
  }
  // decode_one() discards frames while the flag is set, so it is cleared again for a later replay,
  // which does not clear it itself.
  m.stop_flag = false;
}

EtwCaptureStatus EtwFlowCapture::status(EtwFlowCapturePtr& capture) {
  if (!capture) return {};
  Impl& m = *capture->impl_;
  std::lock_guard lock(m.status_mutex);
  // Works on a copy: the unseeded and degraded states and the thread's error below are derived
  // afresh in each call and not written back.
  EtwCaptureStatus s = m.stored;
  const int thread_result = m.thread_result.load();
  // An error already stored by start() takes precedence; -1 and 0 are not failures.
  if (thread_result != 0 && thread_result != -1 && s.error == 0) {
    s.error = thread_result;
    s.failed_step = "processtrace";
  }
  const std::int64_t now = capture_clock_now();
  if (s.state == EtwCaptureState::starting && m.start_time != 0 &&
      (now - m.start_time) / (kCaptureTicksPerSecond / 1000) > kUnseededAfter_ms) {
    s.state = EtwCaptureState::unseeded;
  }
  const std::int64_t latest = m.latest_event_clock.load();
  // Without this test a silent link would go on showing the last rate, since the meters move with
  // arriving frames. 0 means no event yet.
  const bool stale = latest == 0 || (now - latest) / (kCaptureTicksPerSecond / 1000) > kStaleMeters_ms;
  s.events_per_s = stale ? 0 : m.events_per_s.load();
  s.consumer_cpu = stale ? 0 : m.consumer_cpu.load();
  // The comparisons are false for NaN and the upper bound shuts out infinity. A share of 0.12
  // reports degraded in place of the state chosen above; exactly 0.1 does not.
  if (s.consumer_cpu > 0 && s.consumer_cpu < 1e18 && s.consumer_cpu > kDegradedCpuShare) {
    s.state = EtwCaptureState::degraded;
  }
  {
    std::lock_guard table_lock(m.table_mutex);
    s.table_refusals = m.table.refusals();
    s.seq_no_regressions = m.table.seq_no_regressions();
    s.time_regressions = m.table.time_regressions();
    const IcmpWitnessCounters& c = m.icmp;
    s.icmp_records = c.records;
    s.icmp_tx = c.outbound;
    s.icmp_tx_v4 = c.outbound_v4;
    s.icmp_echo_requests = c.echo_requests;
    s.icmp_v6 = c.v6;
    s.icmp_admitted = c.admitted;
    s.icmp_time_exceeded = c.time_exceeded;
    s.icmp_unreachable = c.unreachable;
    s.icmp_echo_replies = c.echo_replies;
    s.icmp_no_hop = c.no_hop;
    s.icmp_undecoded = c.undecoded;
    s.icmp_ring_drops = c.ring_drops;
    s.icmp_discarded = c.discarded;
    s.icmp_ring_fill = m.icmp_ring.count();
  }
  // Fixed values rather than settings, as a packet capture sees ICMP at either level.
  s.icmp_capability = kIcmpAvailable;
  s.icmp_level = kNormalLevel;
  s.extended_bit = true;
  s.events_lost = m.events_lost.load();
  s.buffers_read = m.buffers_read.load();
  s.udp_sample_drops = m.udp.drops();
  s.udp_parse_failures = m.udp_parse_failures.load();
  s.udp_batch_peak_bytes = m.udp.peak_bytes();
  return s;
}

bool EtwFlowCapture::set_extended_keywords(EtwFlowCapturePtr& capture, bool on) {
  if (!capture) return false;
  Impl& m = *capture->impl_;
  std::lock_guard lock(m.settings_mutex);
  // An unchanged choice returns here, so keyword_switches counts real changes made while a session
  // runs.
  if (m.extended == on) return true;
  // A packet capture sees every header whatever the set: the choice is kept
  // for the status and the next start, and costs nothing to switch.
  m.extended = on;
  std::lock_guard status_lock(m.status_mutex);
  if (m.running) {
    m.stored.extended_keywords = on;
    ++m.stored.keyword_switches;
  }
  return true;
}

// Opens or closes the evidence window. Asking for the current level succeeds even without a
// session; a change needs a running one and otherwise returns false with nothing altered.
bool EtwFlowCapture::set_rsc_level(EtwFlowCapturePtr& capture, bool on) {
  if (!capture) return false;
  Impl& m = *capture->impl_;
  std::lock_guard lock(m.settings_mutex);
  const int level = on ? kEvidenceLevel : kNormalLevel;
  if (m.level == level) return true;
  {
    std::lock_guard status_lock(m.status_mutex);
    if (!m.running) return false;
  }
  if (on) {
    std::lock_guard table_lock(m.table_mutex);
    // Cleared before the window opens; in the other order, units counted in between would be lost.
    // Closing the window leaves the sums for take_offload_evidence().
    m.evidence = {};
  }
  m.evidence_window = on;
  m.level = level;
  return true;
}

std::uint64_t EtwFlowCapture::keyword_mask(EtwFlowCapturePtr& capture, bool extended) {
  if (!capture) return 0;
  // The extended set contains the basic bits and the witness bit is added to both, giving
  // 0x9400000000 and 0x9700000000.
  return (extended ? kExtendedKeywords : kBasicKeywords) | kWitnessKeyword;
}

ByteDrainTotals EtwFlowCapture::drain_byte_entries(EtwFlowCapturePtr& capture,
                                                    const std::function<void(const EtwByteEntry&)>& callback) {
  if (!capture) return {};
  Impl& m = *capture->impl_;
  // One lock covers the entries, the sums and the rebase, so no packet can land between two
  // windows and be missed or counted twice.
  std::lock_guard lock(m.table_mutex);
  m.table.for_each_active(callback);
  ByteDrainTotals t{m.table.sum_rcv_nxt(), m.table.sum_snd_una(), m.table.sum_snd_max(), m.table.sum_seq_no()};
  // Must follow the reading of the sums, because it starts the next window.
  m.table.rebase();
  return t;
}

// Takes up to limit events, oldest first, and leaves the rest queued for the next call.
std::uint32_t EtwFlowCapture::drain_flow_events(EtwFlowCapturePtr& capture,
                                                const std::function<void(const EtwFlowEvent&)>& callback,
                                                std::uint32_t limit) {
  if (!capture || !callback) return 0;
  Impl& m = *capture->impl_;
  std::deque<EtwFlowEvent> local;
  {
    std::lock_guard lock(m.status_mutex);
    while (!m.flow_events.empty() && local.size() < limit) {
      local.push_back(std::move(m.flow_events.front()));
      m.flow_events.pop_front();
    }
  }
  // The callbacks run after the lock is released, so they may call into the capture and do not
  // stall the decoder.
  for (const EtwFlowEvent& e : local) callback(e);
  return static_cast<std::uint32_t>(local.size());
}

std::uint32_t EtwFlowCapture::drain_udp_samples(EtwFlowCapturePtr& capture,
                                                const std::function<void(const EtwUdpSample&)>& callback) {
  if (!capture || !callback) return 0;
  std::vector<EtwUdpSample> local;
  // Takes the whole pending batch at once; the callbacks then work on the local copy.
  capture->impl_->udp.take(local);
  for (const EtwUdpSample& s : local) callback(s);
  return static_cast<std::uint32_t>(local.size());
}

void EtwFlowCapture::reset_icmp_witness(EtwFlowCapturePtr& capture) {
  if (!capture) return;
  // Ring and counters are cleared under one lock, so a reader cannot see the fill of one period
  // with the counts of another.
  std::lock_guard lock(capture->impl_->table_mutex);
  capture->impl_->icmp_ring.clear();
  capture->impl_->icmp = {};
}

OffloadEvidenceSums EtwFlowCapture::take_offload_evidence(EtwFlowCapturePtr& capture) {
  if (!capture) return {};
  std::lock_guard lock(capture->impl_->table_mutex);
  // Read and cleared in one locked step, so no unit is lost between them. The window stays as it
  // was, and counting goes on if it is open.
  return std::exchange(capture->impl_->evidence, OffloadEvidenceSums{});
}

std::uint32_t EtwFlowCapture::drain_icmp_ring(EtwFlowCapturePtr& capture) {
  if (!capture) return 0;
  std::lock_guard lock(capture->impl_->table_mutex);
  // The null destination throws the records away and only their number is used: five waiting
  // records return 5 and raise discarded by 5.
  const int n = capture->impl_->icmp_ring.pop(nullptr, kIcmpRingSize);
  capture->impl_->icmp.discarded += static_cast<std::uint64_t>(n);
  return static_cast<std::uint32_t>(n);
}

IcmpWitnessCounters EtwFlowCapture::icmp_counters(EtwFlowCapturePtr& capture, int* ring_fill) {
  if (!capture) return {};
  std::lock_guard lock(capture->impl_->table_mutex);
  // ring_fill may be null when the caller wants the counters alone; with a null capture it is left
  // unwritten.
  if (ring_fill) *ring_fill = capture->impl_->icmp_ring.count();
  return capture->impl_->icmp;
}

void EtwFlowCapture::on_frame(EtwFlowCapturePtr& capture, const CapturedFrame& frame) {
  // Runs on the caller's thread and uses the unlocked decoder state, so it must not be called
  // while a live consumer is running.
  if (capture) capture->impl_->decode_one(frame);
}

// Filters, measures and decodes one frame, then hands it on. A frame for another host or without
// IP is dropped before update_meters(), so it does not raise the event rate.
void EtwFlowCapture::Impl::decode_one(const CapturedFrame& frame) {
  if (stop_flag.load(std::memory_order_relaxed)) return;
  // Frames for other hosts (a promiscuous port, a bridge) are not this seat's traffic.
  const bool outbound = frame.pkttype == kPktOutgoing;
  if (!outbound && frame.pkttype != kPktHost && frame.pkttype != kPktBroadcast && frame.pkttype != kPktMulticast) return;
  DecodedPacket p;
  // These links have no Ethernet header; reading one would take the first IP bytes for link
  // addresses.
  const bool bare_ip = frame.hatype == kHatypeNone || frame.hatype == kHatypeRawIp || frame.hatype == kHatypePpp;
  const DecodeResult r = bare_ip ? decode_ip(frame.data, frame.caplen, p) : decode_frame(frame.data, frame.caplen, p);
  if (r == DecodeResult::not_ip) return;
  update_meters(frame.time, false);
  if (r != DecodeResult::ok) {
    // The decoder may have set the protocol before it failed, which lets a broken packet be
    // charged to UDP or ICMP. Such a frame has already been counted in the rate.
    if (p.protocol == kProtoUdp) udp_parse_failures.fetch_add(1, std::memory_order_relaxed);
    if (p.protocol == kProtoIcmp || p.protocol == kProtoIcmp6) on_icmp(nullptr, outbound, frame.time);
    return;
  }
  if (!p.transport) return;  // later fragments and other protocols
  // The flag is tested before locking, so TCP and UDP frames do not pay for this lock while the
  // window is closed.
  if (evidence_window.load(std::memory_order_relaxed) && (p.protocol == kProtoTcp || p.protocol == kProtoUdp)) {
    const CapturedUnit unit{!outbound, p.protocol, p.ip_total_bytes, p.payload_bytes};
    std::lock_guard lock(table_mutex);
    add_offload_evidence(evidence, unit, link_mtu.load(std::memory_order_relaxed));
  }
  switch (p.protocol) {
    case kProtoTcp: on_tcp(p, outbound, frame.time); break;
    case kProtoUdp: on_udp(p, outbound, frame.time); break;
    case kProtoIcmp:
    case kProtoIcmp6: on_icmp(&p, outbound, frame.time); break;
    default: break;
  }
}

}  // namespace lineest

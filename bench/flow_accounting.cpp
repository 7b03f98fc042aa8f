// Cost of the per-flow tier at 1 Gbit/s: one second of a replayed download
// (83 000 full-size data frames in, one ACK out per two) decoded by the capture
// and accounted by the ledger and the byte lane, as the estimator does it
// (drains once a second, one window close). The time per iteration is the share
// of one core: 20 ms per iteration = 2 %. Goal: 2 % or less with decoding.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <vector>

#include "lineest/capture/connection_ledger.h"
#include "lineest/capture/flow_capture.h"
#include "lineest/passive/byte_lane.h"

namespace {

using namespace lineest;

constexpr int kDataFramesPerSecond = 83000;  // 1 Gbit/s of 1514-byte frames
constexpr int kAckEvery = 2;                  // delayed ACKs: one per two segments
constexpr std::uint32_t kMss = 1448;
constexpr std::uint32_t kSnap = 128;          // the helper's header-only snap length
constexpr std::uint8_t kPktHost = 0;
constexpr std::uint8_t kPktOutgoing = 4;

// One Ethernet + IPv4 + TCP frame (timestamps option), payload left out (snap length).
std::vector<std::uint8_t> tcp_frame(bool inbound, std::uint32_t seq, std::uint32_t ack, std::uint32_t payload,
                                    std::uint8_t flags) {
  std::vector<std::uint8_t> f(14 + 20 + 32, 0);
  f[12] = 0x08;
  std::uint8_t* ip = f.data() + 14;
  ip[0] = 0x45;
  const std::uint16_t total = static_cast<std::uint16_t>(20 + 32 + payload);
  ip[2] = static_cast<std::uint8_t>(total >> 8);
  ip[3] = static_cast<std::uint8_t>(total);
  ip[8] = 64;
  ip[9] = 6;
  const std::array<std::uint8_t, 4> client{198, 18, 1, 2}, server{198, 19, 1, 2};
  std::memcpy(ip + 12, (inbound ? server : client).data(), 4);
  std::memcpy(ip + 16, (inbound ? client : server).data(), 4);
  std::uint8_t* tcp = ip + 20;
  const std::uint16_t sport = inbound ? 443 : 50000, dport = inbound ? 50000 : 443;
  tcp[0] = static_cast<std::uint8_t>(sport >> 8), tcp[1] = static_cast<std::uint8_t>(sport);
  tcp[2] = static_cast<std::uint8_t>(dport >> 8), tcp[3] = static_cast<std::uint8_t>(dport);
  for (int i = 0; i < 4; ++i) tcp[4 + i] = static_cast<std::uint8_t>(seq >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) tcp[8 + i] = static_cast<std::uint8_t>(ack >> (24 - 8 * i));
  tcp[12] = 8 << 4;
  tcp[13] = flags;
  tcp[14] = 0xff, tcp[15] = 0xff;
  return f;
}

struct Replay {
  Replay()
      : capture(EtwFlowCapture::create()),
        ledger(1, [](const RemoteAddr&) { return RouteAnswer::via_gateway; },
               [](const EtwEndpoint&) { return false; }, kCaptureTicksPerSecond) {
    EtwFlowCapture::start_replay(capture);
    feed(tcp_frame(false, 1000, 0, 0, 2), kPktOutgoing, 54);                 // SYN
    feed(tcp_frame(true, 5000, 1001, 0, 2 | 16), kPktHost, 54);              // SYN-ACK
    feed(tcp_frame(false, 1001, 5001, 0, 16), kPktOutgoing, 54);             // ACK
    drain();
  }
  ~Replay() { EtwFlowCapture::destroy(capture); }

  void feed(const std::vector<std::uint8_t>& f, std::uint8_t type, std::uint32_t wirelen) {
    CapturedFrame frame;
    frame.data = f.data();
    frame.caplen = std::min<std::uint32_t>(static_cast<std::uint32_t>(f.size()), kSnap);
    frame.wirelen = wirelen;
    frame.time = (t += 12000);  // 12 us apart: 83 000 a second
    frame.pkttype = type;
    EtwFlowCapture::on_frame(capture, frame);
  }

  static void put32(std::vector<std::uint8_t>& f, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  }

  // One second of the download's frames (two frame buffers, their numbers rewritten in place).
  void second() {
    constexpr std::size_t kSeqAt = 14 + 20 + 4, kAckAt = 14 + 20 + 8;
    for (int i = 0; i < kDataFramesPerSecond; ++i) {
      put32(data_frame, kSeqAt, server_seq);
      feed(data_frame, kPktHost, 1514);
      server_seq += kMss;
      if (i % kAckEvery == 1) {
        put32(ack_frame, kAckAt, server_seq);
        feed(ack_frame, kPktOutgoing, 66);
      }
    }
  }

  // The estimator's once-a-second work: drains, byte entries and one window close.
  void drain() {
    EtwFlowCapture::drain_flow_events(capture, [&](const EtwFlowEvent& e) { ledger.on_flow_event(e); }, 200000);
    EtwFlowCapture::drain_udp_samples(capture, [&](const EtwUdpSample& s) { ledger.on_udp_sample(s); });
    ledger.advance_clock();
    const ByteDrainTotals sums = EtwFlowCapture::drain_byte_entries(
        capture, [&](const EtwByteEntry& e) { ledger.on_byte_entry(e.tcb, e, false); });
    lane.add_drain({sums.rcv_nxt, sums.snd_max, sums.snd_una, sums.seq_no}, 1);
    totals[0] += static_cast<std::uint64_t>(kDataFramesPerSecond) * 1514;
    totals[2] += kDataFramesPerSecond;
    LaneStepInputs in;
    in.t = t;
    in.last_event_time = t;
    in.ticks_hz = kCaptureTicksPerSecond;
    in.counter_totals = totals;
    in.last_counters_valid = true;
    lane.step(in, &ledger);
  }

  EtwFlowCapturePtr capture;
  ConnectionLedger ledger;
  ByteLane lane;
  std::int64_t t = 1'000'000'000;
  std::uint32_t server_seq = 5001;
  CounterQuad totals{};
  std::vector<std::uint8_t> data_frame = tcp_frame(true, 0, 1001, kMss, 16);
  std::vector<std::uint8_t> ack_frame = tcp_frame(false, 1001, 0, 0, 16);
};

void BM_DecodeAndAccountOneSecondAt1Gbit(benchmark::State& state) {
  Replay r;
  for (auto _ : state) {
    r.second();
    r.drain();
  }
  state.counters["rx_bytes_per_window"] = static_cast<double>(r.ledger.total_rx().value_or(0));
}
BENCHMARK(BM_DecodeAndAccountOneSecondAt1Gbit)->Unit(benchmark::kMillisecond);

void BM_AccountOnlyOneSecondAt1Gbit(benchmark::State& state) {
  Replay r;
  for (auto _ : state) {
    state.PauseTiming();
    r.second();
    state.ResumeTiming();
    r.drain();
  }
}
BENCHMARK(BM_AccountOnlyOneSecondAt1Gbit)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

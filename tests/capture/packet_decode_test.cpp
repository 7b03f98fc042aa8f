// Header decoding and the capture's records, from frames recorded in the lab
// and from a few built frames for what the lab does not carry (VLAN tags,
// IPv6 extension headers, cut headers).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "lineest/capture/capture_file.h"
#include "lineest/capture/flow_capture.h"
#include "lineest/capture/packet_decode.h"
#include "tools/capture/header_cut.h"

namespace lineest {
namespace {

// Reads the recorded capture as raw bytes and parses it. An unreadable file is reported with
// EXPECT, because ASSERT needs a function that returns void; the caller then gets an empty list
// and goes on, so a test that relies on the frames should check their number itself.
std::vector<StoredFrame> fixture(const std::string& name) {
  std::ifstream in(std::string(TEQO_SOURCE_DIR) + "/tests/fixtures/capture/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  auto frames = read_pcapng(ss.str());
  EXPECT_TRUE(frames.has_value()) << name;
  return frames.value_or(std::vector<StoredFrame>{});
}

// Feeds the frames to the capture in file order. The captured size and the wire length go in
// separately, since a stored frame may be shorter than what was sent. The CapturedFrame only
// points into f.bytes, so the stored frames have to live through the call.
void replay(EtwFlowCapturePtr& cap, const std::vector<StoredFrame>& frames) {
  for (const StoredFrame& f : frames) {
    CapturedFrame c{f.bytes.data(), static_cast<std::uint32_t>(f.bytes.size()), f.wirelen, f.time, f.pkttype, 0};
    EtwFlowCapture::on_frame(cap, c);
  }
}

TEST(CaptureReplay, LabFixtureGivesTheConnectionItsBytesAndTheWitnesses) {
  const auto frames = fixture("lab_mixed.pcapng");
  // The frame count anchors the exact totals below; a fixture that failed to load stops the test
  // here instead of failing in each check.
  ASSERT_EQ(frames.size(), 31u);
  auto cap = EtwFlowCapture::create();
  ASSERT_TRUE(EtwFlowCapture::start_replay(cap));
  replay(cap, frames);

  std::vector<EtwFlowEvent> events;
  EtwFlowCapture::drain_flow_events(cap, [&](const EtwFlowEvent& e) { events.push_back(e); }, 100);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, EtwFlowKind::connect);
  EXPECT_EQ(events[0].event_id, kEventConnect);  // this side opened it
  EXPECT_EQ(events[0].state, kFlowStateEstablished);
  EXPECT_EQ(events[0].local.addr, "198.18.1.2");
  EXPECT_EQ(events[0].remote.addr, "198.18.1.1");
  EXPECT_EQ(events[0].remote.port, 80);
  EXPECT_EQ(events[1].kind, EtwFlowKind::close);
  // The same tcb on both events is what ties the close to its connect.
  EXPECT_EQ(events[1].tcb, events[0].tcb);
  ASSERT_TRUE(events[1].has_final_entry);
  const EtwByteEntry& e = events[1].final_entry;
  // 210 + 161 bytes of page and the FIN, acknowledged by this side; the 74
  // bytes of request acknowledged by the server (the close comes with this
  // side's FIN, before the server acknowledges it).
  EXPECT_EQ(seq_delta(e.rcv_nxt_first, e.rcv_nxt_last), 372u);
  EXPECT_EQ(seq_delta(e.snd_una_first, e.snd_una_last), 74u);
  // One more than the 74 acknowledged bytes: the FIN this side has just sent takes a sequence
  // number too, and nothing has acknowledged it yet.
  EXPECT_EQ(seq_delta(e.snd_max_first, e.snd_max_last), 75u);
  EXPECT_FALSE(e.seq_no_backwards);

  // The trailing ACK after both FINs makes no new entry.
  int entries = 0;
  // The closed connection's entry already left with the close event as final_entry, so no live
  // entry is handed out here, while the returned totals still hold its 372 received.
  const ByteDrainTotals t = EtwFlowCapture::drain_byte_entries(cap, [&](const EtwByteEntry&) { ++entries; });
  EXPECT_EQ(entries, 0);
  EXPECT_EQ(t.rcv_nxt, 372u);  // retired with the close

  std::vector<EtwUdpSample> udp;
  EtwFlowCapture::drain_udp_samples(cap, [&](const EtwUdpSample& s) { udp.push_back(s); });
  ASSERT_EQ(udp.size(), 14u);  // one sent datagram, 13 SSDP announcements
  // Masking with both flags and comparing with both demands that each one is set, not just either.
  EXPECT_EQ(udp[0].flags & (kUdpFlagSend | kUdpFlagRemoteValid), kUdpFlagSend | kUdpFlagRemoteValid);
  EXPECT_EQ(udp[0].bytes, 100u);  // from the IP length: the frame was cut at 128 bytes
  EXPECT_EQ(udp[0].remote_port, 9);
  // The text is taken with its stored length, so the check does not depend on a terminating NUL.
  EXPECT_EQ(std::string(udp[0].addr_text.data(), udp[0].addr_text_len), "198.19.1.2");
  EXPECT_EQ(udp[1].flags & kUdpFlagSend, 0);
  // The wire length less the Ethernet, IPv4 and UDP headers: 449 - 14 - 20 - 8 = 407 payload
  // bytes.
  EXPECT_EQ(udp[1].bytes, 449u - 14 - 20 - 8);

  const EtwCaptureStatus st = EtwFlowCapture::status(cap);
  // The five records split into the 2 echo requests and the 3 admitted ones, and those three are
  // one reply, one Time-Exceeded and one Unreachable. Only the admitted ones fill the ring, hence
  // its fill of 3.
  EXPECT_EQ(st.icmp_records, 5u);
  EXPECT_EQ(st.icmp_echo_requests, 2u);
  EXPECT_EQ(st.icmp_admitted, 3u);
  EXPECT_EQ(st.icmp_echo_replies, 1u);
  EXPECT_EQ(st.icmp_time_exceeded, 1u);
  EXPECT_EQ(st.icmp_unreachable, 1u);
  EXPECT_EQ(st.icmp_no_hop, 0u);
  EXPECT_EQ(st.icmp_ring_fill, 3);
  EXPECT_EQ(st.events, 31u + 1);  // every frame, and the SYN-ACK twice: a connect and a segment
}

TEST(CaptureReplay, StopResetsEverything) {
  auto cap = EtwFlowCapture::create();
  ASSERT_TRUE(EtwFlowCapture::start_replay(cap));
  replay(cap, fixture("lab_mixed.pcapng"));
  // The replay above left events, UDP samples and ICMP records behind, so the zeros below come
  // from stop and not from an unused capture.
  EtwFlowCapture::stop(cap);
  const EtwCaptureStatus st = EtwFlowCapture::status(cap);
  EXPECT_EQ(st.state, EtwCaptureState::idle);
  EXPECT_EQ(st.events, 0u);
  EXPECT_EQ(st.icmp_ring_fill, 0);
  EXPECT_EQ(EtwFlowCapture::drain_udp_samples(cap, [](const EtwUdpSample&) {}), 0u);
  // An empty handle is a permitted argument: status answers idle and start answers false.
  EtwFlowCapturePtr none;
  EXPECT_EQ(EtwFlowCapture::status(none).state, EtwCaptureState::idle);
  EXPECT_FALSE(EtwFlowCapture::start(none));
  // 9 lies outside the named states; the name function falls back to "idle" for it, so its result
  // can be printed for such a value too.
  EXPECT_STREQ(etw_capture_state_name(static_cast<EtwCaptureState>(9)), "idle");
}

// ---- built frames ----
std::vector<std::uint8_t> eth(std::uint16_t type, std::initializer_list<std::uint16_t> vlans) {
  // Twelve filler bytes stand for the two MAC addresses. With the type the header takes 14 bytes,
  // and each VLAN tag adds 4 before the type: two tags give 14 + 2 * 4 = 22.
  std::vector<std::uint8_t> f(12, 0x02);
  for (std::uint16_t tpid : vlans) {
    f.push_back(static_cast<std::uint8_t>(tpid >> 8));
    f.push_back(static_cast<std::uint8_t>(tpid));
    f.push_back(0x00);
    f.push_back(0x07);  // VLAN 7
  }
  f.push_back(static_cast<std::uint8_t>(type >> 8));
  f.push_back(static_cast<std::uint8_t>(type));
  return f;
}

// A 20-byte header in network byte order with only the ACK flag set; acknowledgement number,
// window and checksum stay zero. Tests patch the result by offset: bytes 0 to 3 are the ports, 8
// to 11 the acknowledgement, 12 the header length, 13 the flags.
std::vector<std::uint8_t> tcp_header(std::uint16_t sport, std::uint16_t dport, std::uint32_t seq) {
  std::vector<std::uint8_t> t(20, 0);
  t[0] = sport >> 8, t[1] = sport & 0xFF, t[2] = dport >> 8, t[3] = dport & 0xFF;
  t[4] = seq >> 24, t[5] = (seq >> 16) & 0xFF, t[6] = (seq >> 8) & 0xFF, t[7] = seq & 0xFF;
  // The upper four bits count 32-bit words: 5 * 4 = 20 bytes, a header without options.
  t[12] = 5 << 4;
  t[13] = 0x10;
  return t;
}

std::vector<std::uint8_t> ipv4(std::uint8_t proto, std::uint16_t total, std::uint16_t frag = 0) {
  std::vector<std::uint8_t> h = {0x45, 0, static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total),
                                 0, 0, static_cast<std::uint8_t>(frag >> 8), static_cast<std::uint8_t>(frag),
                                 64, proto, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
  return h;
}

// payload counts what follows the fixed 40 bytes, extension headers included: a hop-by-hop header,
// a TCP header and 1000 bytes of data make 8 + 20 + 1000.
std::vector<std::uint8_t> ipv6(std::uint8_t next, std::uint16_t payload) {
  std::vector<std::uint8_t> h(40, 0);
  h[0] = 0x60;
  h[4] = payload >> 8, h[5] = payload & 0xFF, h[6] = next, h[7] = 64;
  h[8] = 0x20, h[9] = 0x01, h[23] = 1;   // 2001::1
  h[24] = 0xfe, h[25] = 0x80, h[39] = 2; // fe80::2
  return h;
}

// Joins the parts in argument order, the outermost header first; the fold over the comma operator
// keeps that order.
template <typename... Parts>
std::vector<std::uint8_t> cat(const Parts&... parts) {
  std::vector<std::uint8_t> out;
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
  return out;
}

TEST(PacketDecode, BuiltFrames) {
  const auto tcp = tcp_header(443, 5000, 77);
  const std::vector<std::uint8_t> hop_by_hop = {6, 0, 0, 0, 0, 0, 0, 0};  // next: TCP, 8 bytes
  // The offset sits in the upper 13 bits: 0x0500 >> 3 = 160 units of 8 bytes, so this fragment
  // starts at byte 1280 and what follows it is no TCP header, although the next-header byte says
  // 6.
  const std::vector<std::uint8_t> fragment_later = {6, 0, 0x05, 0x00, 0, 0, 0, 1};  // offset 160
  struct Case {
    const char* why;
    std::vector<std::uint8_t> frame;
    DecodeResult result;
    bool transport;
    std::uint32_t payload;
  };
  // The frames end with their headers, so an expected payload can only come from the IP length:
  // 1440 - 20 - 20 = 1400 in the first case. truncated means the captured bytes ran out, as with
  // 12 of 20 TCP bytes; bad_header means the lengths contradict each other, as with an IP length
  // leaving 10 bytes for a 20-byte TCP header.
  const Case cases[] = {
      {"IPv4 TCP under two VLAN tags", cat(eth(0x0800, {0x88A8, 0x8100}), ipv4(6, 20 + 20 + 1400), tcp), DecodeResult::ok, true, 1400},
      {"IPv6 TCP after a hop-by-hop header", cat(eth(0x86DD, {}), ipv6(0, 8 + 20 + 1000), hop_by_hop, tcp), DecodeResult::ok, true, 1000},
      {"IPv6 later fragment: no transport header", cat(eth(0x86DD, {}), ipv6(44, 8 + 100), fragment_later), DecodeResult::ok, false, 0},
      {"IPv4 later fragment", cat(eth(0x0800, {}), ipv4(17, 20 + 100, 0x0010)), DecodeResult::ok, false, 0},
      {"TCP header cut", cat(eth(0x0800, {}), ipv4(6, 20 + 20 + 10), std::vector<std::uint8_t>(tcp.begin(), tcp.begin() + 12)), DecodeResult::truncated, false, 0},
      {"TCP data offset beyond the packet", cat(eth(0x0800, {}), ipv4(6, 20 + 10), tcp), DecodeResult::bad_header, false, 0},
      {"IPv4 length below its header", cat(eth(0x0800, {}), ipv4(6, 12), tcp), DecodeResult::bad_header, false, 0},
      {"ARP", cat(eth(0x0806, {}), std::vector<std::uint8_t>(28, 0)), DecodeResult::not_ip, false, 0},
      {"cut Ethernet header", std::vector<std::uint8_t>(10, 0), DecodeResult::truncated, false, 0},
      {"cut VLAN tag", cat(std::vector<std::uint8_t>(12, 0), std::vector<std::uint8_t>{0x81, 0x00, 0}), DecodeResult::truncated, false, 0},
  };
  for (const Case& c : cases) {
    DecodedPacket p;
    EXPECT_EQ(decode_frame(c.frame.data(), static_cast<std::uint32_t>(c.frame.size()), p), c.result) << c.why;
    // The decoded fields are compared only after a successful decode; for the other results the
    // code alone is the expectation.
    if (c.result != DecodeResult::ok) continue;
    EXPECT_EQ(p.transport, c.transport) << c.why;
    EXPECT_EQ(p.payload_bytes, c.payload) << c.why;
    // The cases with a transport header share the one TCP header built above, so its port and
    // sequence number show that the decoder found the right offset behind tags and extension
    // headers.
    if (c.transport) {
      EXPECT_EQ(p.src_port, 443) << c.why;
      EXPECT_EQ(p.seq, 77u) << c.why;
    }
  }
}

TEST(PacketDecode, IPv6EndpointsAndMappedAddresses) {
  auto cap = EtwFlowCapture::create();
  ASSERT_TRUE(EtwFlowCapture::start_replay(cap));
  // An inbound SYN-ACK over IPv6 from 2001::1 to fe80::2.
  auto tcp = tcp_header(443, 5000, 77);
  // 0x12 is SYN plus ACK. This one segment is enough for a connect event, with no SYN seen before
  // it.
  tcp[13] = 0x12;
  const auto frame = cat(eth(0x86DD, {}), ipv6(6, 20), tcp);
  // Wire length 14 + 40 + 20 = 74. Packet type 0 marks the frame as received, so the IPv6
  // destination becomes the local end and the source the remote one.
  EtwFlowCapture::on_frame(cap, {frame.data(), static_cast<std::uint32_t>(frame.size()), 74, 1, 0, 0});
  std::vector<EtwFlowEvent> ev;
  EtwFlowCapture::drain_flow_events(cap, [&](const EtwFlowEvent& e) { ev.push_back(e); }, 10);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].remote.addr, "2001::1");
  EXPECT_TRUE(ev[0].remote.is_v6);
  EXPECT_TRUE(ev[0].local.link_local);
  EXPECT_EQ(ev[0].local.port, 5000);
  // The same segment on a tunnel (no link header) from another port.
  auto tun = cat(ipv6(6, 20), tcp);
  // Without a link header the TCP header starts at byte 40, so this is the low byte of the source
  // port: 0x01BB becomes 0x0144. The new port makes it another connection, which gets a connect
  // event of its own.
  tun[40 + 1] = 0x44;
  // Nothing in these bytes names the protocol, so the frame brings 0x86DD with it, and the last
  // value marks a link without a header. The wire length is 40 + 20 = 60.
  EtwFlowCapture::on_frame(cap, {tun.data(), static_cast<std::uint32_t>(tun.size()), 60, 1, 0, 0x86DD, 0xFFFE});
  EtwFlowCapture::drain_flow_events(cap, [&](const EtwFlowEvent& e) { ev.push_back(e); }, 10);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].remote.port, 0x0144);  // 443 with its low byte changed
  // A frame for another host (promiscuous port) is not this seat's.
  EtwFlowCapture::on_frame(cap, {frame.data(), static_cast<std::uint32_t>(frame.size()), 74, 2, 3, 0});
  // The frame above carries packet type 3, PACKET_OTHERHOST on Linux, and leaves no event behind.
  EXPECT_EQ(EtwFlowCapture::drain_flow_events(cap, [](const EtwFlowEvent&) {}, 10), 0u);
}

TEST(CaptureReplay, OffloadUnitsCountOnlyWhileTheEvidenceWindowIsOpen) {
  // A received GRO unit of 14480 payload bytes behind 40 header bytes: ten
  // 1460-byte segments at an MTU of 1500.
  const auto unit = cat(eth(0x0800, {}), ipv4(6, 20 + 20 + 14480), tcp_header(80, 40000, 1));
  // Only the 54 header bytes are present, while the wire length claims the whole unit. The frame
  // points into unit, which therefore has to outlive it.
  const CapturedFrame super{unit.data(), static_cast<std::uint32_t>(unit.size()), 14 + 14520, 1, 0, 0};
  auto cap = EtwFlowCapture::create();
  EXPECT_FALSE(EtwFlowCapture::set_rsc_level(cap, true)) << "no session, no level";
  ASSERT_TRUE(EtwFlowCapture::start_replay(cap));
  // The MTU gives the segment size a unit is divided by: 1500 - 40 = 1460, and 14480 / 1460
  // rounded up is 10.
  EtwFlowCapture::set_link_mtu(cap, 1500);
  EtwFlowCapture::on_frame(cap, super);
  EXPECT_EQ(EtwFlowCapture::take_offload_evidence(cap).n1602, 0u) << "the normal level counts no offload units";

  // The same unit is fed before, during and after the window. Only the middle one may count, which
  // is why the sums below expect a single offload unit.
  ASSERT_TRUE(EtwFlowCapture::set_rsc_level(cap, true));
  replay(cap, fixture("lab_download.pcapng"));
  EtwFlowCapture::on_frame(cap, super);
  ASSERT_TRUE(EtwFlowCapture::set_rsc_level(cap, false));
  EtwFlowCapture::on_frame(cap, super);
  // Closing the window keeps what it gathered, so the sums can be taken afterwards; it is the
  // taking that clears them.
  const OffloadEvidenceSums s = EtwFlowCapture::take_offload_evidence(cap);
  EXPECT_GT(s.n1602, 400u) << "the download's data segments";
  // Each wire frame adds one to both numbers, while the offload unit adds 1 to n1602 and 10 to
  // seg1602. The difference is therefore 9, the same 9 that exc1227 shows for the unit alone.
  EXPECT_EQ(s.seg1602, s.n1602 + 9) << "the recorded wire frames stand for one segment each";
  EXPECT_EQ(s.n1601, 1u);
  EXPECT_EQ(s.seg1601, 10u);
  EXPECT_EQ(s.exc1227, 9u);
  EXPECT_EQ(s.n1482 + s.n1515 + s.parse_failures, 0u);
  EXPECT_EQ(EtwFlowCapture::take_offload_evidence(cap).n1602, 0u) << "taking starts the sums again";
}

// A download this side ends with a reset: the segments still in flight
// arrive after the close and belong to no connection any more.
TEST(CaptureReplay, SegmentsAfterAResetMakeNoEntryNoCloseRemoves) {
  auto seg = [](bool out, std::uint8_t flags, std::uint32_t seq, std::uint32_t ack, std::uint16_t payload) {
    auto tcp = out ? tcp_header(5000, 443, seq) : tcp_header(443, 5000, seq);
    tcp[8] = ack >> 24, tcp[9] = (ack >> 16) & 0xFF, tcp[10] = (ack >> 8) & 0xFF, tcp[11] = ack & 0xFF;
    tcp[13] = flags;
    auto ip = ipv4(6, static_cast<std::uint16_t>(40 + payload));
    // Bytes 12 to 15 hold the source address and 16 to 19 the destination. An outgoing segment
    // needs them swapped along with the ports, or it would belong to a different connection than
    // the incoming ones.
    if (out) std::swap_ranges(ip.begin() + 12, ip.begin() + 16, ip.begin() + 16);
    return cat(eth(0x0800, {}), ip, tcp);
  };
  auto cap = EtwFlowCapture::create();
  ASSERT_TRUE(EtwFlowCapture::start_replay(cap));
  std::int64_t t = 0;
  // The clock moves by one tick per segment, so times strictly rise. Packet type 4 marks a frame
  // as sent and 0 as received; the wire length adds the payload to 54 header bytes.
  auto send = [&](bool out, std::uint8_t flags, std::uint32_t seq, std::uint32_t ack, std::uint16_t payload) {
    const auto f = seg(out, flags, seq, ack, payload);
    EtwFlowCapture::on_frame(cap, {f.data(), static_cast<std::uint32_t>(f.size()), 54u + payload, ++t,
                                   static_cast<std::uint8_t>(out ? 4 : 0), 0});
  };
  const std::uint8_t ack = 0x10, synack = 0x12, rst = 0x14, psh = 0x18;
  send(true, 0x02, 0, 0, 0);           // SYN
  send(false, synack, 1000, 1, 0);     // SYN-ACK: the connect
  send(true, ack, 1, 1001, 0);
  send(false, psh, 1001, 1, 1400);     // data
  send(true, ack, 1, 2401, 0);         // acknowledged: 1400 received
  send(true, rst, 1, 2401, 0);         // closed with unread data
  // The late segments start at 2401, 3801 and 5201, just behind what was acknowledged. Each is
  // answered by a bare reset, so both directions are tried against the closed connection.
  for (std::uint32_t i = 0; i < 3; ++i) {
    send(false, psh, 2401 + 1400 * i, 1, 1400);  // in flight at the reset
    send(true, 0x04, 1, 0, 0);                   // the kernel's answer
  }
  std::vector<EtwFlowEvent> events;
  EtwFlowCapture::drain_flow_events(cap, [&](const EtwFlowEvent& e) { events.push_back(e); }, 10);
  ASSERT_EQ(events.size(), 2u);
  ASSERT_EQ(events[1].kind, EtwFlowKind::close);
  ASSERT_TRUE(events[1].has_final_entry);
  // From 1001 to 2401: the acknowledged data only. The 4200 bytes arriving after the reset are not
  // added.
  EXPECT_EQ(seq_delta(events[1].final_entry.rcv_nxt_first, events[1].final_entry.rcv_nxt_last), 1400u);
  int entries = 0;
  EtwFlowCapture::drain_byte_entries(cap, [&](const EtwByteEntry&) { ++entries; });
  EXPECT_EQ(entries, 0) << "an entry nothing closes would stay unowned until the capture stops";
  // A new connection on the same ports starts afresh.
  send(true, 0x02, 50000, 0, 0);
  // The acknowledgement is the new SYN's 50000 plus one, since a SYN takes one sequence number.
  send(false, synack, 9000, 50001, 0);
  send(true, ack, 50001, 9001, 0);
  EtwFlowCapture::drain_byte_entries(cap, [&](const EtwByteEntry&) { ++entries; });
  // The counter was still 0, so this single entry is the new connection's and nothing of the
  // closed one comes back with it.
  EXPECT_EQ(entries, 1);
}

TEST(CaptureFile, RoundTripAndRefusals) {
  StoredFrame f;
  f.time = 123456789012345;
  f.wirelen = 1514;
  f.pkttype = 4;
  f.bytes = {1, 2, 3, 4, 5};
  // The stored five bytes lie far below the limit of 128, so nothing is cut, while the wire length
  // of 1514 stays independent of the stored size.
  const std::string text = write_pcapng({f, f}, 128);
  const auto back = read_pcapng(text);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[1].time, f.time);
  EXPECT_EQ((*back)[1].pkttype, 4);
  EXPECT_EQ((*back)[1].bytes, f.bytes);
  // Three bytes fewer leave the last block incomplete. The reader refuses the whole text then,
  // rather than returning the frames before the break.
  EXPECT_FALSE(read_pcapng(text.substr(0, text.size() - 3)).has_value());
  std::string bad = text;
  // A pcapng block starts with four type bytes followed by its length, so byte 4 belongs to the
  // length of the first block.
  bad[4] = 3;  // a block length that is not a multiple of 4
  EXPECT_FALSE(read_pcapng(bad).has_value());
}

TEST(CaptureFlowQueue, DropsTheOldestAtItsCapAndDrainsInOrderUpToTheLimit) {
  auto cap = EtwFlowCapture::create();
  ASSERT_TRUE(EtwFlowCapture::start_replay(cap));
  auto tcp = tcp_header(443, 5000, 1);
  tcp[13] = 0x12;  // SYN-ACK: one connect event each
  // One event more than the queue holds. The low 16 bits of i become the source port, and the
  // higher ones go into the destination port, so the connections stay distinct even beyond 65536
  // of them.
  for (std::uint32_t i = 0; i < kFlowEventQueueCap + 1; ++i) {
    tcp[0] = static_cast<std::uint8_t>(i >> 8);
    tcp[1] = static_cast<std::uint8_t>(i);
    tcp[2] = static_cast<std::uint8_t>(i >> 16);
    const auto frame = cat(eth(0x0800, {}), ipv4(6, 40), tcp);
    EtwFlowCapture::on_frame(cap, {frame.data(), static_cast<std::uint32_t>(frame.size()), 54, i, 0, 0});
  }
  EXPECT_EQ(EtwFlowCapture::status(cap).flow_event_drops, 1u);
  std::vector<std::uint16_t> ports;
  // The limit ends the call after ten events, taken from the oldest end of the queue.
  EXPECT_EQ(EtwFlowCapture::drain_flow_events(cap, [&](const EtwFlowEvent& e) { ports.push_back(e.remote.port); }, 10), 10u);
  EXPECT_EQ(ports.front(), 1);  // the first (port 0) was dropped
  // An empty callback is accepted and yields 0; there is nobody to hand an event to.
  EXPECT_EQ(EtwFlowCapture::drain_flow_events(cap, {}, 10), 0u);
}

// The capture helper passes each frame cut at the end of its headers: no
// payload byte, and the decoder reads the cut frame as the whole one.
TEST(HeaderCut, KeepsTheHeadersOnlyAndDecodesAsTheWholeFrame) {
  const std::vector<std::uint8_t> payload(1400, 0xAB);
  auto tcp_opts = tcp_header(443, 5000, 77);
  tcp_opts[12] = 8 << 4;  // 32 bytes: 12 bytes of options
  // Two one-byte fillers and a 10-byte timestamp option make the 12 bytes that the header length
  // above announces.
  tcp_opts.insert(tcp_opts.end(), {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2});
  const std::vector<std::uint8_t> udp = {0x01, 0xBB, 0x13, 0x88, 0x05, 0x84, 0, 0};
  const std::vector<std::uint8_t> icmp_te = {11, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<std::uint8_t> hop_by_hop = {6, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<std::uint8_t> fragment_later = {17, 0, 0x05, 0x00, 0, 0, 0, 1};
  struct Case {
    const char* why;
    std::vector<std::uint8_t> frame;
    std::uint32_t keep;
    std::uint16_t hatype = 1;
  };
  // keep adds up the headers: 22 bytes of tagged Ethernet, 20 of IPv4 and 32 of TCP in the first
  // case. Where no transport header can be read, as in a later fragment or GRE, the cut falls
  // after the IP headers. A frame ending inside its TCP header is kept whole. In the last case the
  // first byte, with version 1, is enough to show that it is not IP.
  const Case cases[] = {
      {"IPv4 TCP with options under two VLAN tags", cat(eth(0x0800, {0x88A8, 0x8100}), ipv4(6, 20 + 32 + 1400), tcp_opts, payload), 22 + 20 + 32},
      {"IPv6 TCP after a hop-by-hop header", cat(eth(0x86DD, {}), ipv6(0, 8 + 20 + 1400), hop_by_hop, tcp_header(443, 5000, 77), payload), 14 + 40 + 8 + 20},
      {"IPv4 UDP (QUIC)", cat(eth(0x0800, {}), ipv4(17, 20 + 8 + 1400), udp, payload), 14 + 20 + 8},
      {"ICMP Time-Exceeded: not the packet it quotes", cat(eth(0x0800, {}), ipv4(1, 20 + 8 + 48), icmp_te, ipv4(17, 48), udp, std::vector<std::uint8_t>(20, 0xAB)), 14 + 20 + 8},
      {"IPv6 later fragment: the IP headers", cat(eth(0x86DD, {}), ipv6(44, 8 + 1400), fragment_later, payload), 14 + 40 + 8},
      {"IPv4 later fragment", cat(eth(0x0800, {}), ipv4(17, 20 + 1400, 0x0010), payload), 14 + 20},
      {"another IP protocol (GRE)", cat(eth(0x0800, {}), ipv4(47, 20 + 1400), payload), 14 + 20},
      {"ARP: the link header", cat(eth(0x0806, {}), std::vector<std::uint8_t>(28, 0xAB)), 14},
      {"TCP data offset beyond the packet", cat(eth(0x0800, {}), ipv4(6, 20 + 10), tcp_opts, payload), 14 + 20 + 20},
      {"cut inside the TCP header: all of it", cat(eth(0x0800, {}), ipv4(6, 20 + 20 + 10), std::vector<std::uint8_t>(12, 0)), 14 + 20 + 12},
      {"raw IP link: no link header", cat(ipv4(6, 20 + 20 + 1400), tcp_header(443, 5000, 77), payload), 20 + 20, 519},
      {"raw IP link, not IP", std::vector<std::uint8_t>(100, 0x10), 1, 0xFFFE},
  };
  for (const Case& c : cases) {
    const auto n = static_cast<std::uint32_t>(c.frame.size());
    const std::uint32_t keep = teqo_capture::header_bytes(c.frame.data(), n, c.hatype);
    EXPECT_EQ(keep, c.keep) << c.why;
    // A bare IP link has no Ethernet header to skip, so its bytes go straight to decode_ip;
    // decode_frame would read the IP header as addresses and type.
    const bool bare = teqo_capture::bare_ip_link(c.hatype);
    DecodedPacket whole, cut;
    const DecodeResult a = bare ? decode_ip(c.frame.data(), n, whole) : decode_frame(c.frame.data(), n, whole);
    const DecodeResult b = bare ? decode_ip(c.frame.data(), keep, cut) : decode_frame(c.frame.data(), keep, cut);
    EXPECT_EQ(a, b) << c.why;
    // The packets are compared for failed decodes as well, so the cut may not change even what a
    // decode filled in before it gave up.
    EXPECT_TRUE(whole == cut) << c.why;
  }
  // Every frame recorded in the lab: the cut decodes the same and ends where the IP header says the payload starts.
  for (const char* name : {"lab_mixed.pcapng", "lab_download.pcapng"}) {
    for (const StoredFrame& f : fixture(name)) {
      const auto n = static_cast<std::uint32_t>(f.bytes.size());
      const std::uint32_t keep = teqo_capture::header_bytes(f.bytes.data(), n, 1);
      DecodedPacket whole, cut;
      const DecodeResult a = decode_frame(f.bytes.data(), n, whole);
      // ASSERT here, unlike in the table above: the first differing frame ends the test instead of
      // repeating the message for a whole recording.
      ASSERT_EQ(a, decode_frame(f.bytes.data(), keep, cut)) << name;
      ASSERT_TRUE(whole == cut) << name;
      // The length check needs a transport header with payload behind it. Protocols 1 and 58, ICMP
      // and ICMPv6, are left out of it, but their frames have passed the two comparisons above.
      if (a == DecodeResult::ok && whole.transport && whole.payload_bytes > 0 && whole.protocol != 1 && whole.protocol != 58) {
        // Ethernet header plus IP length less payload is where the headers end: an IP length of
        // 1500 with 1460 bytes of payload gives 14 + 40 = 54. The fixed 14 holds for frames
        // without VLAN tags.
        EXPECT_EQ(keep, 14 + whole.ip_total_bytes - whole.payload_bytes) << name;
      }
    }
  }
}

}  // namespace
}  // namespace lineest

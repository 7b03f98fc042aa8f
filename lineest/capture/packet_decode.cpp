/*
 * Turns raw frame bytes into a DecodedPacket, one layer at a time. The entry points reset the
 * result and pick the IP version, the IP decoders find where the transport header starts, and
 * decode_transport reads ports, sequence numbers or ICMP type. Two lengths travel together: the
 * bytes captured, which limit what may be read, and the length stated by the IP header, from which
 * payload sizes are computed. After a failure the result can hold the fields filled in before it,
 * so callers must look at the return value first.
 */
#include "lineest/capture/packet_decode.h"

#include <cstring>

namespace lineest {
namespace {

constexpr std::uint32_t kEthHeaderBytes = 14;
constexpr std::uint32_t kVlanTagBytes = 4;
constexpr int kMaxVlanTags = 2;            // 802.1ad outer tag and 802.1Q inner tag
constexpr std::uint16_t kEtherIpv4 = 0x0800;
constexpr std::uint16_t kEtherIpv6 = 0x86DD;
constexpr std::uint16_t kEtherVlan = 0x8100;
constexpr std::uint16_t kEtherQinQ = 0x88A8;
constexpr std::uint32_t kIpv4MinHeaderBytes = 20;
constexpr std::uint32_t kIpv6HeaderBytes = 40;
constexpr std::uint32_t kTcpMinHeaderBytes = 20;
constexpr std::uint32_t kUdpHeaderBytes = 8;
constexpr std::uint32_t kIcmpHeaderBytes = 4;  // type, code, checksum
constexpr int kMaxIpv6ExtHeaders = 8;          // more than any real packet carries
constexpr std::uint8_t kProtoTcp = 6, kProtoUdp = 17, kProtoIcmp = 1, kProtoIcmp6 = 58;
constexpr std::uint8_t kExtHopByHop = 0, kExtRouting = 43, kExtFragment = 44, kExtDestOpts = 60;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// The transport header at p (len bytes captured); l4_bytes is its length by the IP header.
DecodeResult decode_transport(const std::uint8_t* p, std::uint32_t len, std::uint32_t l4_bytes, DecodedPacket& out) {
  // The bytes at p are fragment data here, not a header. The packet still counts as decoded, with
  // transport left false and the ports zero.
  if (out.later_fragment) return DecodeResult::ok;
  switch (out.protocol) {
    case kProtoTcp: {
      if (len < kTcpMinHeaderBytes) return DecodeResult::truncated;
      const std::uint32_t hdr = static_cast<std::uint32_t>(p[12] >> 4) * 4;
      // The upper bound keeps the payload subtraction below from wrapping. A first nibble of 8 at
      // p[12] gives a 32-byte header, so 1480 bytes of TCP leave a payload of 1448. The options
      // themselves need not be captured.
      if (hdr < kTcpMinHeaderBytes || hdr > l4_bytes) return DecodeResult::bad_header;
      out.src_port = be16(p);
      out.dst_port = be16(p + 2);
      out.seq = be32(p + 4);
      out.ack = be32(p + 8);
      out.tcp_flags = p[13];
      out.window = be16(p + 14);
      out.payload_bytes = l4_bytes - hdr;
      break;
    }
    case kProtoUdp:
      if (len < kUdpHeaderBytes) return DecodeResult::truncated;
      if (l4_bytes < kUdpHeaderBytes) return DecodeResult::bad_header;
      out.src_port = be16(p);
      out.dst_port = be16(p + 2);
      out.payload_bytes = l4_bytes - kUdpHeaderBytes;
      break;
    case kProtoIcmp:
    case kProtoIcmp6:
      if (len < kIcmpHeaderBytes) return DecodeResult::truncated;
      out.icmp_type = p[0];
      out.icmp_code = p[1];
      break;
    default:
      // Other protocols are a success without a transport header; out.protocol tells which one it
      // was.
      return DecodeResult::ok;
  }
  out.transport = true;
  return DecodeResult::ok;
}

DecodeResult decode_v4(const std::uint8_t* p, std::uint32_t len, DecodedPacket& out) {
  if (len < kIpv4MinHeaderBytes) return DecodeResult::truncated;
  if (p[0] >> 4 != 4) return DecodeResult::bad_header;
  const std::uint32_t ihl = static_cast<std::uint32_t>(p[0] & 0x0F) * 4;
  const std::uint32_t total = be16(p + 2);
  // A header length under 20 cannot be, and a total below the header length would make total - ihl
  // wrap. A first byte of 0x45 gives 5 * 4 = 20.
  if (ihl < kIpv4MinHeaderBytes || total < ihl) return DecodeResult::bad_header;
  if (len < ihl) return DecodeResult::truncated;
  out.ip_version = 4;
  out.protocol = p[9];
  out.ip_total_bytes = total;
  std::memcpy(out.src.data(), p + 12, 4);
  std::memcpy(out.dst.data(), p + 16, 4);
  // The low 13 bits are the fragment offset. The first fragment has offset 0 and does carry the
  // transport header, so the more-fragments flag is masked out.
  out.later_fragment = (be16(p + 6) & 0x1FFF) != 0;
  return decode_transport(p + ihl, len - ihl, total - ihl, out);
}

DecodeResult decode_v6(const std::uint8_t* p, std::uint32_t len, DecodedPacket& out) {
  if (len < kIpv6HeaderBytes) return DecodeResult::truncated;
  if (p[0] >> 4 != 6) return DecodeResult::bad_header;
  const std::uint32_t payload = be16(p + 4);
  out.ip_version = 6;
  out.ip_total_bytes = payload + kIpv6HeaderBytes;
  std::memcpy(out.src.data(), p + 8, 16);
  std::memcpy(out.dst.data(), p + 24, 16);
  std::uint8_t next = p[6];
  std::uint32_t off = kIpv6HeaderBytes;
  for (int i = 0; i < kMaxIpv6ExtHeaders; ++i) {
    if (next != kExtHopByHop && next != kExtRouting && next != kExtFragment && next != kExtDestOpts) break;
    if (len < off + 8) return DecodeResult::truncated;
    // The length byte counts 8-byte units beyond the first, so a value of 1 means 16 bytes. The
    // fragment header has no such field and is a fixed 8 bytes.
    const std::uint32_t ext = next == kExtFragment ? 8 : (static_cast<std::uint32_t>(p[off + 1]) + 1) * 8;
    if (next == kExtFragment && (be16(p + off + 2) & 0xFFF8) != 0) out.later_fragment = true;
    next = p[off];
    off += ext;
    // Keeps off within the packet's stated length, so ip_total_bytes - off below cannot wrap.
    if (off > out.ip_total_bytes) return DecodeResult::bad_header;
  }
  out.protocol = next;
  // The loop checks the first 8 bytes of an extension header, not its whole length, so off may now
  // lie past the captured bytes.
  if (len < off) return DecodeResult::truncated;
  return decode_transport(p + off, len - off, out.ip_total_bytes - off, out);
}

}  // namespace

DecodeResult decode_ip(const std::uint8_t* data, std::uint32_t caplen, DecodedPacket& out) {
  out = DecodedPacket{};
  if (caplen < 1) return DecodeResult::truncated;
  const int version = data[0] >> 4;
  if (version == 4) return decode_v4(data, caplen, out);
  if (version == 6) return decode_v6(data, caplen, out);
  return DecodeResult::not_ip;
}

DecodeResult decode_frame(const std::uint8_t* data, std::uint32_t caplen, DecodedPacket& out) {
  out = DecodedPacket{};
  if (caplen < kEthHeaderBytes) return DecodeResult::truncated;
  std::uint32_t off = kEthHeaderBytes;
  std::uint16_t type = be16(data + 12);
  // Each tag puts 4 bytes before the real type: the first type is at byte 12, the one after a tag
  // at 16, and the IP header then starts at 18. With a third tag the type is still a VLAN type
  // after the loop, and the frame is reported as not_ip.
  for (int tags = 0; (type == kEtherVlan || type == kEtherQinQ) && tags < kMaxVlanTags; ++tags) {
    if (caplen < off + kVlanTagBytes) return DecodeResult::truncated;
    type = be16(data + off + 2);
    off += kVlanTagBytes;
  }
  if (type == kEtherIpv4) return decode_v4(data + off, caplen - off, out);
  if (type == kEtherIpv6) return decode_v6(data + off, caplen - off, out);
  return DecodeResult::not_ip;
}

}  // namespace lineest

// Where a captured frame's headers end: the capture helper passes each frame
// only up to there, so no payload byte ever leaves it. The walk follows the
// program's header decoder step by step (Ethernet with up to two VLAN tags,
// IPv4, IPv6 with its extension headers, then TCP with its options, UDP, or
// the ICMP header), so the decoder reads the cut frame exactly as the whole
// one: a header that is cut or malformed keeps the bytes the decoder reads to
// find that out, never more. Frames that are not IP keep their link header.
//
// Header-only, no dependency beyond the C library: the helper is built from it
// without any project library.
#ifndef TEQO_CAPTURE_HEADER_CUT_H
#define TEQO_CAPTURE_HEADER_CUT_H

#include <stdint.h>

namespace teqo_capture {

// Link types whose frames start at the IP header (no link header): none,
// raw IP, PPP, as the decoder reads them.
inline bool bare_ip_link(uint16_t hatype) { return hatype == 0xFFFE || hatype == 519 || hatype == 512; }

namespace cut_detail {

inline uint32_t be16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }
inline uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

constexpr uint32_t kEthBytes = 14, kVlanBytes = 4, kIpv4MinBytes = 20, kIpv6Bytes = 40;
constexpr uint32_t kTcpMinBytes = 20, kUdpBytes = 8, kIcmpBytes = 8, kIcmpReadBytes = 4;
constexpr int kMaxVlanTags = 2, kMaxIpv6ExtHeaders = 8;

// Bytes of the transport header at p (len captured, l4 by the IP header).
inline uint32_t transport(const uint8_t* p, uint32_t len, uint32_t l4, uint8_t proto) {
  switch (proto) {
    case 6: {  // TCP, options included
      if (len < kTcpMinBytes) return len;
      const uint32_t hdr = static_cast<uint32_t>(p[12] >> 4) * 4;
      if (hdr < kTcpMinBytes || hdr > l4) return kTcpMinBytes;
      return min_u32(hdr, len);
    }
    case 17:  // UDP
      return min_u32(kUdpBytes, len);
    case 1:
    case 58:  // ICMP, ICMPv6: the header, not the packet it quotes
      return len < kIcmpReadBytes ? len : min_u32(kIcmpBytes, len);
    default:
      return 0;
  }
}

inline uint32_t ipv4(const uint8_t* p, uint32_t len) {
  if (len < kIpv4MinBytes) return len;
  if (p[0] >> 4 != 4) return kIpv4MinBytes;
  const uint32_t ihl = static_cast<uint32_t>(p[0] & 0x0F) * 4;
  const uint32_t total = be16(p + 2);
  if (ihl < kIpv4MinBytes || total < ihl) return kIpv4MinBytes;
  if (len < ihl) return len;
  if ((be16(p + 6) & 0x1FFF) != 0) return ihl;  // a later fragment carries no transport header
  return ihl + transport(p + ihl, len - ihl, total - ihl, p[9]);
}

inline uint32_t ipv6(const uint8_t* p, uint32_t len) {
  if (len < kIpv6Bytes) return len;
  if (p[0] >> 4 != 6) return kIpv6Bytes;
  const uint32_t total = be16(p + 4) + kIpv6Bytes;
  uint8_t next = p[6];
  uint32_t off = kIpv6Bytes;
  bool later_fragment = false;
  for (int i = 0; i < kMaxIpv6ExtHeaders; ++i) {
    if (next != 0 && next != 43 && next != 44 && next != 60) break;
    if (len < off + 8) return len;
    const uint32_t ext = next == 44 ? 8 : (static_cast<uint32_t>(p[off + 1]) + 1) * 8;
    if (next == 44 && (be16(p + off + 2) & 0xFFF8) != 0) later_fragment = true;
    next = p[off];
    if (off + ext > total) return off + 8;
    off += ext;
  }
  if (len < off) return len;
  if (later_fragment) return off;
  return off + transport(p + off, len - off, total - off, next);
}

inline uint32_t ip(const uint8_t* p, uint32_t len) {
  if (len < 1) return len;
  const int version = p[0] >> 4;
  if (version == 4) return ipv4(p, len);
  if (version == 6) return ipv6(p, len);
  return 1;
}

}  // namespace cut_detail

// The bytes of the frame at data (caplen captured) to pass on: its headers.
// Never more than caplen.
inline uint32_t header_bytes(const uint8_t* data, uint32_t caplen, uint16_t hatype) {
  using namespace cut_detail;
  if (bare_ip_link(hatype)) return ip(data, caplen);
  if (caplen < kEthBytes) return caplen;
  uint32_t off = kEthBytes;
  uint32_t type = be16(data + 12);
  for (int tags = 0; (type == 0x8100 || type == 0x88A8) && tags < kMaxVlanTags; ++tags) {
    if (caplen < off + kVlanBytes) return caplen;
    type = be16(data + off + 2);
    off += kVlanBytes;
  }
  if (type == 0x0800) return off + ipv4(data + off, caplen - off);
  if (type == 0x86DD) return off + ipv6(data + off, caplen - off);
  return off;
}

}  // namespace teqo_capture

#endif

/*
 * Turns captured frames into a pcapng byte string and back. The writer builds each block body in a
 * string of its own, pads it to four bytes and lets block() add the frame of type and lengths; the
 * reader walks the same blocks by their length field and gives up on the first one that does not
 * fit. Both copy integers in the machine's own byte order, so the byte-order magic matches only
 * when writer and reader agree on it. flags_of and pkttype_of are the two halves of the packet
 * type mapping and must change together.
 */
#include "lineest/capture/capture_file.h"

#include <cstring>

namespace lineest {
namespace {

constexpr std::uint32_t kBlockShb = 0x0A0D0D0A;
constexpr std::uint32_t kBlockIdb = 0x00000001;
constexpr std::uint32_t kBlockEpb = 0x00000006;
constexpr std::uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr std::uint16_t kLinkEthernet = 1;
constexpr std::uint16_t kOptEnd = 0;
constexpr std::uint16_t kOptEpbFlags = 2;
constexpr std::uint16_t kOptIfTsresol = 9;
constexpr std::uint8_t kTsresolNanoseconds = 9;
constexpr std::uint32_t kMaxBlockBytes = 1U << 20;  // no fixture frame comes near it
// epb_flags: bits 0-1 direction (1 inbound, 2 outbound), bits 2-4 reception type
// (1 unicast, 2 multicast, 3 broadcast, 4 promiscuous).
constexpr std::uint32_t kDirIn = 1, kDirOut = 2;
constexpr std::uint32_t kRxUnicast = 1, kRxMulticast = 2, kRxBroadcast = 3, kRxPromisc = 4;
constexpr std::uint8_t kPktHost = 0, kPktBroadcast = 1, kPktMulticast = 2, kPktOtherHost = 3, kPktOutgoing = 4;

void put32(std::string& s, std::uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }
void put16(std::string& s, std::uint16_t v) { s.append(reinterpret_cast<const char*>(&v), 2); }
// Pads by the length of the whole string, so it aligns correctly only in a string that itself
// starts on a four-byte boundary, as each block body does.
void pad4(std::string& s) {
  while (s.size() % 4 != 0) s.push_back('\0');
}
std::uint32_t get32(const std::string& s, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}
std::uint16_t get16(const std::string& s, std::size_t at) {
  std::uint16_t v;
  std::memcpy(&v, s.data() + at, 2);
  return v;
}

// The 12 bytes are the type and the two copies of the length. The body must already be a multiple
// of four: the interface block has 20 bytes of body, so its total is 32.
void block(std::string& out, std::uint32_t type, const std::string& body) {
  const auto total = static_cast<std::uint32_t>(12 + body.size());
  put32(out, type);
  put32(out, total);
  out += body;
  put32(out, total);
}

// The shift binds tighter than the or: a broadcast frame gives 1 | 3 << 2 = 13. Unknown types are
// written as inbound unicast.
std::uint32_t flags_of(std::uint8_t pkttype) {
  switch (pkttype) {
    case kPktOutgoing: return kDirOut;
    case kPktBroadcast: return kDirIn | kRxBroadcast << 2;
    case kPktMulticast: return kDirIn | kRxMulticast << 2;
    case kPktOtherHost: return kDirIn | kRxPromisc << 2;
    default: return kDirIn | kRxUnicast << 2;
  }
}

// Direction is tested first because an outgoing frame carries no reception type. 13 gives
// direction 1 and type 3, so broadcast again; a type not listed reads as host.
std::uint8_t pkttype_of(std::uint32_t flags) {
  if ((flags & 3) == kDirOut) return kPktOutgoing;
  switch ((flags >> 2) & 7) {
    case kRxBroadcast: return kPktBroadcast;
    case kRxMulticast: return kPktMulticast;
    case kRxPromisc: return kPktOtherHost;
    default: return kPktHost;
  }
}

}  // namespace

std::string write_pcapng(const std::vector<StoredFrame>& frames, std::uint32_t snap_bytes) {
  std::string out;
  std::string shb;
  put32(shb, kByteOrderMagic);
  put16(shb, 1);
  put16(shb, 0);
  put32(shb, 0xFFFFFFFF);  // section length unknown
  put32(shb, 0xFFFFFFFF);
  block(out, kBlockShb, shb);
  std::string idb;
  put16(idb, kLinkEthernet);
  put16(idb, 0);
  put32(idb, snap_bytes);
  put16(idb, kOptIfTsresol);
  put16(idb, 1);
  idb.push_back(static_cast<char>(kTsresolNanoseconds));
  pad4(idb);
  put16(idb, kOptEnd);
  put16(idb, 0);
  block(out, kBlockIdb, idb);
  for (const StoredFrame& f : frames) {
    std::string epb;
    const auto t = static_cast<std::uint64_t>(f.time);
    put32(epb, 0);
    // The time is stored as two halves, high one first: 5000000000 ns becomes 1 and 705032704.
    put32(epb, static_cast<std::uint32_t>(t >> 32));
    put32(epb, static_cast<std::uint32_t>(t));
    put32(epb, static_cast<std::uint32_t>(f.bytes.size()));
    put32(epb, f.wirelen);
    epb.append(reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size());
    pad4(epb);
    put16(epb, kOptEpbFlags);
    put16(epb, 4);
    put32(epb, flags_of(f.pkttype));
    put16(epb, kOptEnd);
    put16(epb, 0);
    block(out, kBlockEpb, epb);
  }
  return out;
}

std::optional<std::vector<StoredFrame>> read_pcapng(const std::string& data) {
  std::vector<StoredFrame> frames;
  bool ethernet = false;
  std::size_t at = 0;
  while (at + 12 <= data.size()) {
    const std::uint32_t type = get32(data, at);
    const std::uint32_t total = get32(data, at + 4);
    // The lower bound keeps the walk moving forward, and the last test keeps every read inside the
    // data. Together they make body_end at least as large as body.
    if (total < 12 || total % 4 != 0 || total > kMaxBlockBytes || at + total > data.size()) return std::nullopt;
    const std::size_t body = at + 8;
    const std::size_t body_end = at + total - 4;
    if (type == kBlockShb) {
      if (body + 4 > body_end || get32(data, body) != kByteOrderMagic) return std::nullopt;
    } else if (type == kBlockIdb) {
      if (body + 8 > body_end || get16(data, body) != kLinkEthernet) return std::nullopt;
      ethernet = true;
    } else if (type == kBlockEpb) {
      if (!ethernet || body + 20 > body_end) return std::nullopt;
      StoredFrame f;
      f.time = static_cast<std::int64_t>(static_cast<std::uint64_t>(get32(data, body + 4)) << 32 | get32(data, body + 8));
      const std::uint32_t caplen = get32(data, body + 12);
      f.wirelen = get32(data, body + 16);
      const std::size_t bytes_at = body + 20;
      // Compared as a difference, which cannot wrap because the 20 fixed bytes were checked above.
      if (caplen > body_end - bytes_at) return std::nullopt;
      f.bytes.assign(data.begin() + static_cast<std::ptrdiff_t>(bytes_at),
                     data.begin() + static_cast<std::ptrdiff_t>(bytes_at + caplen));
      // Options start after the padded frame: 61 captured bytes take up 64.
      std::size_t opt = bytes_at + (caplen + 3) / 4 * 4;
      // A block without the flags option keeps packet type 0, host.
      while (opt + 4 <= body_end) {
        const std::uint16_t code = get16(data, opt);
        const std::uint16_t len = get16(data, opt + 2);
        if (code == kOptEnd) break;
        if (opt + 4 + len > body_end) return std::nullopt;
        if (code == kOptEpbFlags && len == 4) f.pkttype = pkttype_of(get32(data, opt + 4));
        opt += 4 + (len + 3u) / 4 * 4;
      }
      frames.push_back(std::move(f));
    }
    // Blocks of other types end up here too and are skipped by their length.
    at += total;
  }
  // Fewer than 12 bytes left over mean a cut-off file, which is refused as a whole. Empty input
  // passes and gives an empty list.
  if (at != data.size()) return std::nullopt;
  return frames;
}

}  // namespace lineest

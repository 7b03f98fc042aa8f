// Captured frames on disk, as pcapng (readable by tcpdump and Wireshark):
// one section, one Ethernet interface, one enhanced packet block per frame
// whose flags option carries the direction and reception type (the ring's
// packet type). Used to record small fixtures in the lab and to replay them
// through the decoder in tests and benchmarks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lineest {

struct StoredFrame {
  std::int64_t time = 0;       // capture clock ticks (ns)
  std::uint32_t wirelen = 0;
  std::uint8_t pkttype = 0;    // as the ring gives it (0 host, 1 broadcast, 2 multicast, 3 other host, 4 outgoing)
  std::vector<std::uint8_t> bytes;  // the captured bytes
};

std::string write_pcapng(const std::vector<StoredFrame>& frames, std::uint32_t snap_bytes);
// Empty when the text is not a little-endian pcapng of Ethernet frames this reader understands.
std::optional<std::vector<StoredFrame>> read_pcapng(const std::string& data);

}  // namespace lineest

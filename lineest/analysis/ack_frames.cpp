#include "lineest/analysis/ack_frames.h"

#include "lineest/analysis/paced_poll.h"

#include <algorithm>
#include <map>

namespace lineest {
namespace {

// Fewer single-frame polls of one size than this name no ACK size.
constexpr std::int64_t kMinSizeVotes = 8;
// The smallest and largest frames a counter reports: an ARP (42 B) and a full
// frame with a VLAN tag (1518 B).
constexpr std::int64_t kMinFrame_bytes = 42;
constexpr std::int64_t kMaxFrame_bytes = 1518;
// What one, two or three SACK blocks (with their two padding bytes) add to a pure ACK.
constexpr std::int64_t kSackOne_bytes = 12;
constexpr std::int64_t kSackTwo_bytes = 20;
constexpr std::int64_t kSackThree_bytes = 28;
// Above this many packets a poll's SACK extras are only range-checked (the
// exact sums cost p^2).
constexpr std::int64_t kExactSumPackets = 32;
// An exchange's frames (a connection's handshake, request, answer and close)
// come within a few tens of ms of its large frame. Half the ACK clock's
// 100 ms segment break and a microsecond each side: the polls left out leave
// a gap that breaks the rate windows.
constexpr std::int64_t kExchangeMarginUs = 50001;

// True when extra is a sum of at most p SACK extras (each 12, 20 or 28 B).
bool sack_extras(std::int64_t extra, std::int64_t p) {
  if (extra == 0) return true;
  if (extra < 0 || extra > kSackThree_bytes * p || extra % 4 != 0) return false;
  if (p > kExactSumPackets) return true;
  for (std::int64_t a = 0; a <= p; ++a) {
    for (std::int64_t b = 0; a + b <= p; ++b) {
      const std::int64_t rest = extra - a * kSackOne_bytes - b * kSackTwo_bytes;
      if (rest < 0) break;
      if (rest % kSackThree_bytes == 0 && a + b + rest / kSackThree_bytes <= p) return true;
    }
  }
  return false;
}

}  // namespace

std::int64_t learn_ack_frame_bytes(const std::vector<std::int64_t>& pkts, const std::vector<std::int64_t>& octets,
                                   double max_ack_bytes) {
  std::map<std::int64_t, std::int64_t> votes;
  std::int64_t singles = 0;
  const std::size_t n = std::min(pkts.size(), octets.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (pkts[i] != 1 || octets[i] <= 0 || static_cast<double>(octets[i]) > max_ack_bytes) continue;
    ++votes[octets[i]];
    ++singles;
  }
  std::int64_t best = 0;
  std::int64_t count = 0;
  for (const auto& [size, c] : votes) {
    if (c > count) {
      best = size;
      count = c;
    }
  }
  if (count < kMinSizeVotes || 2 * count < singles) return 0;
  return best;
}

std::int64_t ack_frames_of_poll(std::int64_t packets, std::int64_t octets, std::int64_t ack_bytes) {
  if (packets <= 0) return 0;
  if (ack_bytes <= 0) return packets;
  if (sack_extras(octets - packets * ack_bytes, packets)) return packets;
  for (std::int64_t j = packets - 1; j > 0; --j) {
    const std::int64_t rest = octets - j * ack_bytes;
    const std::int64_t others = packets - j;
    if (rest >= others * kMinFrame_bytes && rest <= others * kMaxFrame_bytes) return j;
  }
  return 0;
}

bool poll_holds_exchange_frame(std::int64_t packets, std::int64_t octets, std::int64_t ack_bytes,
                               double max_ack_bytes) {
  if (packets <= 0 || ack_bytes <= 0) return false;
  const std::int64_t acks = ack_frames_of_poll(packets, octets, ack_bytes);
  if (acks >= packets) return false;
  // The largest frame the rest can hold, the others at their smallest.
  const std::int64_t largest = octets - acks * ack_bytes - (packets - acks - 1) * kMinFrame_bytes;
  return static_cast<double>(largest) > max_ack_bytes;
}

bool UploadAcks::near(std::int64_t t_us) const {
  const auto it = std::lower_bound(exchange_us.begin(), exchange_us.end(), t_us - kExchangeMarginUs);
  return it != exchange_us.end() && *it <= t_us + kExchangeMarginUs;
}

UploadAcks upload_acks(const PollSeries& rx, std::int64_t ack_bytes) {
  UploadAcks out;
  const std::size_t n = std::min({rx.t_us.size(), rx.pkts.size(), rx.octets.size()});
  for (std::size_t i = 0; i < n; ++i)
    if (poll_holds_exchange_frame(rx.pkts[i], rx.octets[i], ack_bytes, kLargestAck_bytes))
      out.exchange_us.push_back(rx.t_us[i]);
  std::sort(out.exchange_us.begin(), out.exchange_us.end());
  out.acks.resize(n);
  out.near_exchange.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.near_exchange[i] = out.near(rx.t_us[i]) ? 1 : 0;
    out.acks[i] = out.near_exchange[i] ? 0 : ack_frames_of_poll(rx.pkts[i], rx.octets[i], ack_bytes);
  }
  return out;
}

}  // namespace lineest

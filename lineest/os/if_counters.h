// Byte and packet counters of one network interface, read cheaply enough for a
// 1 kHz poll. The kernel's counters are 64-bit and count skbs (one GRO/TSO
// super-packet is one packet); a counter that goes down was reset, never traffic.
//
// Three sources exist; bench/counter_read measured them for one full read (rx and
// tx bytes and packets, rx multicast) on a veth in a lab namespace:
//   rtnetlink RTM_GETSTATS (IFLA_STATS_LINK_64 only)  3.0-3.8 us  follows the thread's namespace
//   sysfs statistics files kept open, pread at 0      5.3-6.2 us  five files; after setns()
//                                                                 shows the root namespace
//   rtnetlink RTM_GETLINK with IFLA_STATS64           7.5-8.3 us  the whole link message
// RTM_GETSTATS is the default: cheapest for a full read and correct in any namespace.
// The others stay selectable for the benchmark that keeps this choice honest.
#pragma once

#include "lineest/os/netlink.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace lineest::os {

struct LinkCounters {
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_packets = 0;    // all received packets (unicast + multicast + broadcast)
  std::uint64_t tx_packets = 0;    // all sent packets
  std::uint64_t rx_multicast = 0;  // received multicast packets (Linux counts no tx multicast)
};

enum class CounterSource { rtm_getstats, rtm_getlink, sysfs_pread };

// A reader bound to the network namespace of the thread that opened it; keeps its
// socket, request buffer (or sysfs files) across reads. Not thread-safe: one per thread.
class LinkCounterReader {
 public:
  // Opens the reader for one interface. The sysfs source needs the name and the
  // sysfs root (tests use a fixture folder); empty optional with errno_out set on failure.
  static std::optional<LinkCounterReader> open(int ifindex, CounterSource source = CounterSource::rtm_getstats,
                                               int* errno_out = nullptr, const std::string& ifname = {},
                                               const std::string& sys_root = "/sys");
  LinkCounterReader(LinkCounterReader&& other) noexcept;
  LinkCounterReader& operator=(LinkCounterReader&& other) noexcept;
  LinkCounterReader(const LinkCounterReader&) = delete;
  LinkCounterReader& operator=(const LinkCounterReader&) = delete;
  ~LinkCounterReader();

  // 0 with out filled, or the errno of the failure (ENODEV when the interface went away).
  [[nodiscard]] int read(LinkCounters& out);
  int ifindex() const { return ifindex_; }
  CounterSource source() const { return source_; }

 private:
  LinkCounterReader(int ifindex, CounterSource source, std::optional<NetlinkSocket> sock);
  void close_files();
  int ifindex_ = 0;
  CounterSource source_ = CounterSource::rtm_getstats;
  std::optional<NetlinkSocket> sock_;
  std::optional<NetlinkRequest> req_;
  std::array<int, 5> fds_{-1, -1, -1, -1, -1};  // rx_bytes, tx_bytes, rx_packets, tx_packets, multicast
};

// One read in the calling thread's current namespace, through a per-thread reader
// that is reopened when the thread entered another namespace. 0 or errno, as
// LinkCounterReader::read.
[[nodiscard]] int read_link_counters(int ifindex, LinkCounters& out);

}  // namespace lineest::os

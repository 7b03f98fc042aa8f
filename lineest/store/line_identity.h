// Which attachment the estimator measures: the adapter that carries the IPv4
// default route (NIC key = its MAC) and the gateway behind it (line key = the
// gateway's MAC, else its IPv4 address). Missing parts are "_", so a partly
// identified attachment still has a seat ("_|_", "nic|_", "_|line").
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lineest/os/rtnl_tables.h"

namespace lineest {

struct LineIdentity {
  std::string nic = "_";
  std::string line = "_";
  std::string gateway_ip;    // dotted decimal; empty without a route
  std::uint32_t ifindex = 0;  // 0 when there is no IPv4 default route
};

// "_" for count 0; otherwise at most 8 bytes as "%02x" joined by ":".
std::string format_mac(const std::uint8_t* bytes, std::size_t count);
std::string format_mac(const std::vector<std::uint8_t>& bytes);

// The tables identify_line reads. The live ones read the kernel's tables on the
// calling thread (and its network namespace).
class LineTables {
 public:
  virtual ~LineTables() = default;
  // The IPv4 default route with the lowest metric; empty when there is none.
  virtual std::optional<os::RouteEntry> default_route_v4() = 0;
  // The hardware address of a link; empty when unreadable or absent.
  virtual std::vector<std::uint8_t> link_mac(std::uint32_t ifindex) = 0;
  // The gateway's hardware address, resolving it when needed (may wait up to ~1 s).
  virtual std::vector<std::uint8_t> neighbour_mac(const os::IpAddr& gateway,
                                                  std::uint32_t ifindex) = 0;
};

class LiveLineTables final : public LineTables {
 public:
  // may_send = false reads the neighbour table only: a passive run sends no
  // datagram to provoke an ARP/ND exchange, so a gateway missing from the table
  // identifies the line by its address instead.
  explicit LiveLineTables(bool may_send = true) : may_send_(may_send) {}
  std::optional<os::RouteEntry> default_route_v4() override;
  std::vector<std::uint8_t> link_mac(std::uint32_t ifindex) override;
  std::vector<std::uint8_t> neighbour_mac(const os::IpAddr& gateway,
                                          std::uint32_t ifindex) override;

 private:
  bool may_send_ = true;
};

// ifindex 0 = the interface of the IPv4 default route. Reads the tables afresh;
// keeps no state. With another index, the NIC key is that interface's while the
// gateway stays the default route's.
// may_send = false: see LiveLineTables (a passive run asks nobody anything).
LineIdentity identify_line(std::uint32_t ifindex, bool may_send = true);
LineIdentity identify_line(std::uint32_t ifindex, LineTables& tables);

// The route part of identify_line alone: the default route's gateway and the
// interface (ifindex 0: the route's), the keys left "_". One read of the
// routing table: no link or neighbour read, nothing sent, no wait.
LineIdentity identify_route(std::uint32_t ifindex);
LineIdentity identify_route(std::uint32_t ifindex, LineTables& tables);

}  // namespace lineest

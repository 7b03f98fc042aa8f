// Offload feature changes as the kernel announces them: ethtool's generic
// netlink family sends a features notification to its "monitor" multicast
// group whenever a link's features change (ethtool -K, a driver reset).
// Unprivileged; follows the calling thread's network namespace. Nothing here
// throws, prints or exits.
#pragma once

#include <linux/netlink.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace lineest::os {

// The link index of one features notification of the given family id; empty
// for any other message (so recorded notifications replay through it).
std::optional<int> parse_features_notification(const nlmsghdr& msg, std::uint16_t family_id);

class EthtoolMonitor {
 public:
  // Subscribed monitor, or null with *error set (ENOENT: no ethtool netlink family).
  static std::unique_ptr<EthtoolMonitor> open(int* error = nullptr);
  ~EthtoolMonitor();
  EthtoolMonitor(const EthtoolMonitor&) = delete;
  EthtoolMonitor& operator=(const EthtoolMonitor&) = delete;

  // Link indices of the features notifications waiting now, in arrival order
  // (0 when notifications were lost, link unknown); never blocks.
  std::vector<int> take_feature_changes();

 private:
  EthtoolMonitor(int fd, std::uint16_t family) : fd_(fd), family_(family) {}
  int fd_ = -1;
  std::uint16_t family_ = 0;
};

}  // namespace lineest::os

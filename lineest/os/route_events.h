// The kernel's announcements of link and IPv4 route changes, kept for the
// path watch between its looks. A look reads the tables as they are; a route
// lost and given back between two looks (a loop held up for seconds by a
// busy machine) leaves the tables as they were, but its announcements wait in
// this socket's queue until the next look drains them.
#pragma once

#include <linux/netlink.h>

#include <memory>
#include <vector>

namespace lineest::os {

// What the announcements drained at once said of the measured attachment.
struct RouteEventsSeen {
  bool route_gone = false;  // a default route of the main table through the interface was deleted
  bool link_down = false;   // the interface went down, lost its carrier or was removed
};

// Folds one announcement into seen. ifindex: the measured interface (0: any).
void note_route_event(const nlmsghdr& msg, int ifindex, RouteEventsSeen& seen);

class RouteEvents {
 public:
  // Subscribes to link and IPv4 route announcements; null when the kernel
  // refuses (the path watch then has its looks alone).
  static std::unique_ptr<RouteEvents> open();
  ~RouteEvents();
  RouteEvents(const RouteEvents&) = delete;
  RouteEvents& operator=(const RouteEvents&) = delete;
  // Everything announced since the last drain, without waiting.
  RouteEventsSeen drain(int ifindex);

 private:
  explicit RouteEvents(int fd);
  int fd_ = -1;
  std::vector<unsigned char> buf_;
};

}  // namespace lineest::os

// Recorded rtnetlink and sock_diag replies (the record_to format): every message
// through every per-message parser, and the whole recording through the table readers.
#include "lineest/os/if_addresses.h"
#include "lineest/os/interfaces.h"
#include "lineest/os/netlink.h"
#include "lineest/os/nic_features.h"
#include "lineest/os/rtnl_tables.h"
#include "lineest/os/sock_diag.h"
#include "tests/fuzz/fuzz_targets.h"

namespace teqo_fuzz {

int fuzz_netlink(const std::uint8_t* data, std::size_t size) {
  const std::string recording(as_text(data, size));
  const lineest::os::NetlinkMessageFn every_parser = [](const nlmsghdr& msg) {
    lineest::os::LinkInfo link;
    (void)lineest::os::parse_link_message(msg, link);
    (void)lineest::os::parse_link_mac(msg, 0);
    (void)lineest::os::parse_route_message(msg);
    (void)lineest::os::parse_neighbour_message(msg);
    (void)lineest::os::parse_address_message(msg);
    (void)lineest::os::parse_inet_diag_message(msg);
    (void)lineest::os::parse_gso_max_size(msg, 1);
    return true;
  };
  (void)lineest::os::replay_messages(recording, every_parser);
  // The same bytes as one reply datagram.
  int error = 0;
  (void)lineest::os::walk_messages(recording.data(), recording.size(), every_parser, &error);
  (void)lineest::os::routes_from_recording(recording);
  (void)lineest::os::neighbours_from_recording(recording);
  (void)lineest::os::tcp_sockets_from_recording(recording);
  return 0;
}

}  // namespace teqo_fuzz

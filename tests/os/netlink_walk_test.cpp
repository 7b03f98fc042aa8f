// The message walk over recorded or crafted replies: callers always get aligned
// messages, and a kernel error code is never negated into undefined behaviour.
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "lineest/os/netlink.h"

namespace lineest::os {
namespace {

// One length-prefixed datagram (the record_to format) holding a message.
std::string record_of(const std::string& datagram) {
  const auto len = static_cast<std::uint32_t>(datagram.size());
  return std::string(reinterpret_cast<const char*>(&len), sizeof len) + datagram;
}

std::string link_message() {
  NetlinkRequest req(RTM_NEWLINK, 0);
  ifinfomsg ifi{};
  ifi.ifi_index = 7;
  req.add_struct(ifi);
  req.add_attr(IFLA_IFNAME, "eth7", 5);
  return std::string(reinterpret_cast<const char*>(req.header()), req.size());
}

std::string error_message(int code) {
  nlmsghdr h{};
  h.nlmsg_type = NLMSG_ERROR;
  h.nlmsg_len = NLMSG_LENGTH(sizeof(nlmsgerr));
  nlmsgerr e{};
  e.error = code;
  std::string out(NLMSG_ALIGN(h.nlmsg_len), '\0');
  std::memcpy(out.data(), &h, sizeof h);
  std::memcpy(out.data() + NLMSG_HDRLEN, &e, sizeof e);
  return out;
}

TEST(NetlinkWalk, MessagesReachCallersAlignedWhateverTheRecordOffset) {
  // A one-byte record first puts the next datagram at an odd offset.
  const std::string recording = record_of("x") + record_of(link_message());
  for (std::size_t shift = 0; shift < 4; ++shift) {
    std::string buffer(shift, '\0');
    buffer += recording;
    const std::string_view view(buffer.data() + shift, recording.size());
    int seen = 0;
    replay_messages(view, [&](const nlmsghdr& m) {
      ++seen;
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&m) % alignof(nlmsghdr), 0u) << "shift " << shift;
      const NetlinkAttrs attrs(m, sizeof(ifinfomsg));
      EXPECT_EQ(attrs.string(IFLA_IFNAME).value_or(""), "eth7");
      return true;
    });
    EXPECT_EQ(seen, 1) << "shift " << shift;
  }
}

TEST(NetlinkWalk, ErrorCodes) {
  struct Case {
    int code;
    int want;
  };
  const Case cases[] = {
      {0, 0},                 // acknowledgement
      {-ENOENT, ENOENT},      // the kernel's -errno
      {INT_MIN, EPROTO},      // has no positive counterpart
      {EINVAL, EPROTO},       // a positive code is no kernel answer
  };
  for (const Case& c : cases) {
    const std::string msg = error_message(c.code);
    int err = -1;
    const WalkResult r = walk_messages(msg.data(), msg.size(), [](const nlmsghdr&) { return true; }, &err);
    EXPECT_EQ(r, WalkResult::done) << c.code;
    EXPECT_EQ(err, c.want) << c.code;
  }
}

}  // namespace
}  // namespace lineest::os

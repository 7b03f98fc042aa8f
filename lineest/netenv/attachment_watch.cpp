#include "lineest/netenv/attachment_watch.h"

namespace lineest {
namespace {

// RFC 2863 operational states as Linux reports them (IF_OPER_*).
constexpr std::uint8_t kOperNotPresent = 1;
constexpr std::uint8_t kOperDown = 2;
constexpr std::uint8_t kOperLowerLayerDown = 3;

}  // namespace

bool operstate_carries(std::uint8_t operstate) {
  return operstate != kOperNotPresent && operstate != kOperDown && operstate != kOperLowerLayerDown;
}

std::vector<std::string> AttachmentWatch::update(const AttachmentFacts& now) {
  std::vector<std::string> lines;
  // A link that is gone has no name any more: the one it had is kept.
  const std::string name = now.link_name.empty() ? last_.link_name : now.link_name;
  if (now.link_up != last_.link_up) {
    const std::string shown = name.empty() ? std::string("the measured interface") : name;
    lines.push_back(now.link_up ? "link up again: " + shown
                                : "link down: " + shown + " has no carrier or is switched off");
  }
  last_ = {now.link_up, name};
  return lines;
}

}  // namespace lineest

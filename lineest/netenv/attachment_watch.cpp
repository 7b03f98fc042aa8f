#include "lineest/netenv/attachment_watch.h"

namespace lineest {
namespace {

// RFC 2863 operational states as Linux reports them (IF_OPER_*).
constexpr std::uint8_t kOperNotPresent = 1;
constexpr std::uint8_t kOperDown = 2;
constexpr std::uint8_t kOperLowerLayerDown = 3;

std::string link_label(const AttachmentFacts& f, const AttachmentFacts& before) {
  if (!f.link_name.empty()) return f.link_name;
  return before.link_name.empty() ? std::string("the measured interface") : before.link_name;
}

}  // namespace

bool operstate_carries(std::uint8_t operstate) {
  return operstate != kOperNotPresent && operstate != kOperDown && operstate != kOperLowerLayerDown;
}

std::vector<std::string> AttachmentWatch::update(const AttachmentFacts& now) {
  std::vector<std::string> lines;
  if (now.link_up != last_.link_up) {
    const std::string name = link_label(now, last_);
    lines.push_back(now.link_up ? "link up again: " + name
                                : "link down: " + name + " has no carrier or is switched off");
  }
  if (now.route != last_.route) {
    lines.push_back(now.route ? "default route back: via " + now.gateway
                              : "default route lost: no IPv4 default route (it was via " + last_.gateway + ")");
  }
  const std::string kept_gateway = now.route ? now.gateway : last_.gateway;
  const std::string kept_name = now.link_name.empty() ? last_.link_name : now.link_name;
  last_ = now;
  last_.gateway = kept_gateway;
  last_.link_name = kept_name;
  return lines;
}

}  // namespace lineest

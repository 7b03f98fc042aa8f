// Whether the measured interface's link can carry traffic, second by second
// (administratively up, with a carrier). Losing it, and getting it back, is one
// trace line each way, so a trace shows why nothing was measured for a while.
// (The default route going and coming back has lines of its own: "no network:
// no default route" and "network back: ...".)
//   link up   = the interface exists, is up and its operational state is not
//               down, lower-layer-down or not-present (unknown counts as up:
//               tunnels report no state)
// What it does not tell: whether the gateway answers, or the line beyond it.
// Pure: the caller reads the kernel's link table and hands the facts in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lineest {

struct AttachmentFacts {
  bool link_up = true;
  std::string link_name;  // the measured interface's name ("" when it is gone)
};

// IF_OPER_* values of a link that carries nothing.
[[nodiscard]] bool operstate_carries(std::uint8_t operstate);

class AttachmentWatch {
 public:
  // The link as the start-up found it.
  explicit AttachmentWatch(AttachmentFacts initial) : last_(std::move(initial)) {}
  // The line for what changed since the last facts, if anything did.
  [[nodiscard]] std::vector<std::string> update(const AttachmentFacts& now);

 private:
  AttachmentFacts last_;
};

}  // namespace lineest

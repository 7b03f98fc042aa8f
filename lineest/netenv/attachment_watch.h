// Whether the measured attachment can carry traffic, second by second: its link
// (administratively up, with a carrier) and an IPv4 default route. Losing
// either, and getting it back, is one trace line each way, so a trace shows why
// nothing was measured for a while.
//   link up   = the interface exists, is up and its operational state is not
//               down, lower-layer-down or not-present (unknown counts as up:
//               tunnels report no state)
//   route     = an IPv4 default route exists (the attachment check's identity
//               has an interface and a gateway)
// What it does not tell: whether the gateway answers, or the line beyond it.
// Pure: the caller reads the kernel's tables and hands the facts in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lineest {

struct AttachmentFacts {
  bool link_up = true;
  std::string link_name;   // the measured interface's name ("" when it is gone)
  bool route = true;
  std::string gateway;     // the default route's next hop when there is one
};

// IF_OPER_* values of a link that carries nothing.
[[nodiscard]] bool operstate_carries(std::uint8_t operstate);

class AttachmentWatch {
 public:
  // The attachment as the start-up found it.
  explicit AttachmentWatch(AttachmentFacts initial) : last_(std::move(initial)) {}
  // The lines for what changed since the last facts: link first, then route.
  [[nodiscard]] std::vector<std::string> update(const AttachmentFacts& now);

 private:
  AttachmentFacts last_;
};

}  // namespace lineest

// Page-to-host messages: each line of the input is one message handed to a host
// bridge wired to fakes (a series reaches the states that depend on earlier ones).
#include "host/core/host_bridge.h"
#include "host/core/setup_message.h"
#include "tests/bridge/bridge_fakes.h"
#include "tests/fuzz/fuzz_targets.h"

namespace teqo_fuzz {

int fuzz_page_message(const std::uint8_t* data, std::size_t size) {
  (void)scratch_dir();
  const bool accepted = size > 0 && (data[0] & 1) != 0;
  BridgeRig rig(accepted);
  for (const std::string& line : split_at(as_text(data, size), '\n')) {
    rig.bridge->HandleWebMessage(line);
    rig.port.Drain();
    const nlohmann::json m = ParseWebMessage(line);
    (void)ApplySetupMessage(m, lineest::Setup{});
  }
  return 0;
}

}  // namespace teqo_fuzz

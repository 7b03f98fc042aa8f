// The kernel's statistics texts: /proc/net/snmp, /proc/net/snmp6 and smaps_rollup.
#include "lineest/os/proc_net.h"
#include "lineest/os/proc_self.h"
#include "tests/fuzz/fuzz_targets.h"

namespace teqo_fuzz {

// The same text goes to each of the three parsers, whichever kernel format it resembles, so each
// also meets input shaped for the others; a counter is looked up only if its parser yields a
// table.
int fuzz_proc_net(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = as_text(data, size);
  if (const auto table = lineest::os::parse_proc_net_snmp(text)) {
    (void)lineest::os::snmp_value(*table, "Icmp", "InTimeExcds");
  }
  if (const auto table = lineest::os::parse_proc_net_snmp6(text)) {
    (void)lineest::os::snmp_value(*table, "Icmp6", "Icmp6InTimeExcds");
  }
  (void)lineest::os::parse_private_kib(text);
  return 0;
}

}  // namespace teqo_fuzz

// NetworkManager's metered flag of the primary connection, read over the
// system D-Bus (property "Metered" of org.freedesktop.NetworkManager, which is
// the metered value of the primary connection's device). Empty when there is no
// system bus, no NetworkManager, or the build has no D-Bus client.
#pragma once

#include <cstdint>
#include <optional>

namespace lineest::os {

// NMMetered: 0 unknown, 1 yes, 2 no, 3 guess yes, 4 guess no.
std::optional<std::uint32_t> nm_primary_metered(int timeout_ms);

}  // namespace lineest::os

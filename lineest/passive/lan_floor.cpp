/*
 * Works out a LAN noise floor for each direction from the user's setting, else the link speed,
 * else a fixed limit, and then lets a well-established line lower it. The result carries the floor
 * as a rate and as bytes for the epoch, plus a key text that shows when something changed. Two
 * formatters turn the result and its warning into trace lines.
 */
#include "lineest/passive/lan_floor.h"

#include <algorithm>
#include <cmath>

#include "lineest/netenv/connection_census.h"

namespace lineest {
namespace {

constexpr double kAutoShare[2] = {0.005, 0.001};

}  // namespace

LanFloor lan_noise_floor(const LanFloorInput& in) {
  LanFloor out;
  const bool user = in.setting_kbit[0] != 0 || in.setting_kbit[1] != 0;
  for (int d = 0; d < 2; ++d) {
    const int limit = kLanFloorLimitKbit[d];
    const int setting = in.setting_kbit[d];
    const double link_kbit = in.link_Bps[d] > 0 ? in.link_Bps[d] * 8 / 1000 : 0.0;
    const double line_kbit = in.line_Bps[d] * 8 / 1000;
    int floor = limit;
    if (setting >= 1) {
      floor = std::min(setting, limit);
    } else if (std::isfinite(link_kbit) && link_kbit > 0) {
      // Clamping before the cast keeps the value within int range: 2.5 Gbit/s gives 12500 for rx
      // and is cut to 5000. A non-finite speed skips this branch and leaves the limit in place.
      floor = static_cast<int>(std::clamp(std::ceil(link_kbit * kAutoShare[d]), 0.0, static_cast<double>(limit)));
    }
    if (in.line_tier[d] >= 3) {
      const int capped = clamp_to_lan_share(floor, line_kbit, true);
      // Set only when the cap really lowered the floor. If it turns 500 into 391, the key part
      // below reads "391c/".
      out.capped[d] = capped < floor;
      floor = capped;
    }
    out.kbit[d] = floor;
    // 1 kbit/s is 125 bytes per second, so 500 kbit/s over 2 s allows 125000 bytes.
    out.bytes[d] = in.seconds > 0 ? static_cast<std::uint64_t>(floor * 125.0 * in.seconds) : 0;
    out.key += std::to_string(floor) + (out.capped[d] ? "c" : "") + "/";
    // Judges the setting as entered, not the limited and capped floor, which would hide that the
    // user's number is too high.
    out.warn[d] = below_lan_share(setting, line_kbit);
  }
  out.key += user ? "user" : "auto";
  return out;
}

std::string lan_floor_line(const LanFloor& f, bool user_set) {
  return "lan-floor: rx=" + std::to_string(f.kbit[0]) + " tx=" + std::to_string(f.kbit[1]) + " kbit/s (" +
         (user_set ? "user-set" : "auto from link speed") + ")";
}

std::string lan_floor_warning(int direction, int setting_kbit, double line_Bps) {
  return std::string("lan-floor: your ") + (direction == 0 ? "download" : "upload") + " LAN noise floor (" +
         std::to_string(setting_kbit) + " kbit/s) is more than 13% of the known line (" +
         std::to_string(static_cast<long long>(line_Bps * 8 / 1000)) +
         " kbit/s) \xE2\x80\x94 LAN traffic under it can no longer hold a line raise, which is the direction that "
         "mints an inflated line. 0 = decide automatically.";
}

}  // namespace lineest

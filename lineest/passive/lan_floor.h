// LAN noise floor: per direction, LAN traffic under it cannot hold a line raise.
// The user sets it (kbit/s) or, at 0, it follows the NIC's link speed:
//   rx: ceil(link kbit/s x 0.005) in 0..5000;  tx: ceil(link kbit/s x 0.001) in 0..1000
//   no link speed: 5000 / 1000.  A committed line of tier 3 or better caps the
//   floor at its LAN-share threshold: trunc(line kbit/s x 0.15 / 1.15).
// Pure; the caller keeps the change key and the once-per-direction warnings.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace lineest {

struct LanFloorInput {
  int setting_kbit[2] = {0, 0};   // rx, tx; 0 = automatic
  double link_Bps[2] = {0, 0};    // 0 = unknown
  double line_Bps[2] = {0, 0};    // committed line; 0 = none
  int line_tier[2] = {0, 0};
  double seconds = 0;             // the epoch's length
};

struct LanFloor {
  int kbit[2] = {0, 0};
  bool capped[2] = {false, false};
  std::uint64_t bytes[2] = {0, 0};  // for the epoch
  std::string key;                  // e.g. "500c/100/auto"
  bool warn[2] = {false, false};    // the user's setting is above the line's share threshold
};

inline constexpr int kLanFloorLimitKbit[2] = {5000, 1000};

[[nodiscard]] LanFloor lan_noise_floor(const LanFloorInput& in);
[[nodiscard]] std::string lan_floor_line(const LanFloor& floor, bool user_set);
[[nodiscard]] std::string lan_floor_warning(int direction, int setting_kbit, double line_Bps);

}  // namespace lineest

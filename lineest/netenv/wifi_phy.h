// 802.11 PHY type numbers as WLAN services report them (WifiLinkInfo::phy_type).
#pragma once

namespace lineest {

inline constexpr int kPhyFhss = 1;
inline constexpr int kPhyDsss = 2;
inline constexpr int kPhyIrBaseband = 3;
inline constexpr int kPhyOfdm = 4;
inline constexpr int kPhyHrDsss = 5;
inline constexpr int kPhyErp = 6;
inline constexpr int kPhyHt = 7;
inline constexpr int kPhyVht = 8;
inline constexpr int kPhyDmg = 9;
inline constexpr int kPhyHe = 10;
inline constexpr int kPhyEht = 11;

}  // namespace lineest

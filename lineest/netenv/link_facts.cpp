/*
 * Reads one interface's link record from the system and turns it into speed, medium and MTU. A
 * failed read shows as false, an empty text or an MTU of 0.
 */
#include "lineest/netenv/link_facts.h"

#include "lineest/base/units.h"
#include "lineest/os/interfaces.h"

namespace lineest {
namespace {

constexpr double kBitsToBytes = 0.125;

bool read(int ifindex, os::LinkInfo& link) {
  if (ifindex <= 0) return false;
  return os::read_link(ifindex, link) == 0;
}

}  // namespace

// 100 Mbit/s gives 12,500,000 bytes per second.
double link_speed_Bps(unsigned long long speed_mbps) {
  return static_cast<double>(speed_mbps) * kBitsPerMbit * kBitsToBytes;
}

std::string medium_text(int if_type) {
  if (if_type == os::kIfTypeEthernet) return "wired";
  if (if_type == os::kIfTypeIeee80211) return "wireless";
  return "type" + std::to_string(if_type);
}

// On failure the outputs are left untouched. Null pointers are skipped, an unreported speed gives
// a rate of 0, and both directions receive the same rate.
bool interface_link(int ifindex, double* rx_Bps, bool* is_wifi, int* if_type, double* tx_Bps) {
  os::LinkInfo link;
  if (!read(ifindex, link)) return false;
  const double rate = link.speed_mbps ? link_speed_Bps(*link.speed_mbps) : 0.0;
  const int type = os::iana_if_type(link);
  if (rx_Bps) *rx_Bps = rate;
  if (tx_Bps) *tx_Bps = rate;
  if (is_wifi) *is_wifi = type == os::kIfTypeIeee80211;
  if (if_type) *if_type = type;
  return true;
}

std::string interface_medium(int ifindex) {
  int type = 0;
  if (!interface_link(ifindex, nullptr, nullptr, &type, nullptr)) return {};
  return medium_text(type);
}

double interface_mtu(int ifindex) {
  os::LinkInfo link;
  if (!read(ifindex, link)) return 0.0;
  return static_cast<double>(link.mtu);
}

}  // namespace lineest

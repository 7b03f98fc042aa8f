// The connection-specific DNS suffix of one link: the domain that the link's
// DHCP lease or its resolver configuration names for it. Read from the state
// files of systemd-networkd (leases/<ifindex>: DOMAINNAME=) and
// systemd-resolved (netif/<ifindex>: DOMAINS=); empty when neither names one
// (other network managers keep no per-link file we can read). The root can
// point at a fixture folder in tests. Never throws, prints or exits.
#pragma once

#include <string>

namespace lineest::os {

std::string link_dns_suffix(int ifindex, const std::string& run_root = "/run");

}  // namespace lineest::os

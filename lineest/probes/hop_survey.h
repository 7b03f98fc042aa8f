// The hop survey: walks the first TTLs towards one or more targets with
// TTL-limited echoes and lists the public routers that answer Time-Exceeded,
// whether each also answers a direct echo (fit as an echo reflector) and, on
// request, whether a fragmented UDP datagram expiring at its TTL still draws a
// Time-Exceeded. Carrier-grade NAT hops (100.64.0.0/10) are counted on the way.
// No state between calls; nothing is logged (callers log "hop survey: " + text).
#pragma once

#include <string>
#include <vector>

namespace lineest {

struct HopRecord {
  int ttl = 0;
  std::string ip;         // dotted IPv4 of the router
  std::string direction;  // the target whose path it lies on
  bool answers_echo = false;
  bool frag_te = false;
};

struct HopSurvey {
  std::vector<HopRecord> hops;             // in the order found, each router once
  std::vector<std::string> directions_tried;
  bool cgn_seen = false;
  int cgn_hops = 0;
};

// Kinds of select_hops.
enum class HopSelection { all = 0, echo_usable = 1, echo_frag_first = 2 };

[[nodiscard]] HopSurvey hop_survey(const std::vector<std::string>& targets, int max_ttl,
                                   bool test_frag);

// One UDP datagram of payload_bytes zero bytes (fragmented when above the MTU) to
// target:33434 with the TTL; true when a Time-Exceeded about it arrives in time.
[[nodiscard]] bool udp_frag_te_probe(const std::string& target, int ttl, int payload_bytes,
                                     double timeout_s);

[[nodiscard]] std::vector<HopRecord> select_hops(const HopSurvey& survey, HopSelection kind,
                                                 int max_ttl);

// "hops=[2:203.0.113.1 echo+frag 3:203.0.113.9 te-only] dirs=198.51.100.1,198.51.100.2"
[[nodiscard]] std::string hop_survey_text(const HopSurvey& survey);

}  // namespace lineest

#include "lineest/probes/hop_survey.h"

#include <algorithm>

#include "lineest/os/clock.h"
#include "lineest/os/udp_probe.h"
#include "lineest/probes/probe_primitives.h"

namespace lineest {
namespace {

// Each TTL gets one echo of this time-out and payload; direct echoes use TTL 64.
constexpr int kSurveyEchoTimeoutMs = 500;
constexpr int kSurveyEchoPayloadBytes = 32;
constexpr int kDirectEchoTtl = 64;
// Fragment test: 2800 bytes leave as two fragments on a 1500-byte MTU; tried twice.
constexpr int kFragPayloadBytes = 2800;
constexpr double kFragTimeoutS = 0.6;
constexpr int kFragTries = 2;
// After the survey the Time-Exceeded counter is left to settle, so late answers
// stay out of whatever counts it next: re-read every 50 ms, done after 0.3 s
// without change, 2 s at most.
constexpr std::int64_t kSettlePollNs = 50'000'000;
constexpr std::int64_t kSettleQuietNs = 300'000'000;
constexpr std::int64_t kSettleMaxNs = 2'000'000'000;
constexpr std::uint8_t kIcmpTimeExceeded = 11;

bool listed(const HopSurvey& s, const std::string& ip) {
  return std::any_of(s.hops.begin(), s.hops.end(), [&](const HopRecord& h) { return h.ip == ip; });
}

void settle_time_exceeded_counter() {
  std::uint32_t last = 0;
  if (!read_icmp_time_exceeded(last)) return;
  const std::int64_t start = os::monotonic_ns();
  std::int64_t last_change = start;
  for (;;) {
    os::sleep_until_monotonic_ns(os::monotonic_ns() + kSettlePollNs);
    std::uint32_t now_count = 0;
    if (!read_icmp_time_exceeded(now_count)) return;
    const std::int64_t now = os::monotonic_ns();
    if (now_count != last) {
      last = now_count;
      last_change = now;
    }
    if (now - last_change >= kSettleQuietNs || now - start >= kSettleMaxNs) return;
  }
}

}  // namespace

bool udp_frag_te_probe(const std::string& target, int ttl, int payload_bytes, double timeout_s) {
  const std::uint32_t dest = ipv4_from_text(target);
  if (dest == 0) return false;
  os::UdpProbeRequest req;
  req.destination_be = dest;
  req.port = kUdpProbeBasePort;
  req.ttl = ttl;
  req.payload_bytes = static_cast<std::size_t>(std::max(payload_bytes, 0));
  req.timeout_s = timeout_s;
  req.allow_fragments = true;
  const os::UdpProbeAnswer a = os::send_udp_ttl_probe(req);
  return a.kind == os::UdpProbeAnswerKind::icmp_error && a.icmp_type == kIcmpTimeExceeded;
}

HopSurvey hop_survey(const std::vector<std::string>& targets, int max_ttl, bool test_frag) {
  HopSurvey s;
  for (const auto& target : targets) {
    if (!test_frag && std::any_of(s.hops.begin(), s.hops.end(),
                                  [](const HopRecord& h) { return h.answers_echo; }))
      break;
    s.directions_tried.push_back(target);
    for (int ttl = 1; ttl <= max_ttl; ++ttl) {
      const IcmpEchoResult r = icmp_echo(target, ttl, kSurveyEchoTimeoutMs, kSurveyEchoPayloadBytes);
      if (!r.ok) continue;
      if (r.status == kIpSuccess) break;  // the target itself answered
      if (r.status != kIpTtlExpiredTransit || r.responder == 0) continue;
      if (is_cgnat_address(r.responder)) {
        s.cgn_seen = true;
        ++s.cgn_hops;
      }
      if (is_non_public_address(r.responder)) continue;
      const std::string ip = ipv4_to_text(r.responder);
      if (listed(s, ip)) continue;
      HopRecord hop;
      hop.ttl = ttl;
      hop.ip = ip;
      hop.direction = target;
      const IcmpEchoResult direct = icmp_echo(ip, kDirectEchoTtl, kSurveyEchoTimeoutMs,
                                              kSurveyEchoPayloadBytes);
      hop.answers_echo = direct.ok && direct.status == kIpSuccess;
      if (hop.answers_echo && test_frag) {
        for (int i = 0; i < kFragTries && !hop.frag_te; ++i)
          hop.frag_te = udp_frag_te_probe(target, ttl, kFragPayloadBytes, kFragTimeoutS);
      }
      s.hops.push_back(std::move(hop));
    }
  }
  settle_time_exceeded_counter();
  return s;
}

std::vector<HopRecord> select_hops(const HopSurvey& survey, HopSelection kind, int max_ttl) {
  std::vector<HopRecord> out;
  for (const auto& h : survey.hops) {
    if (h.ttl < 1 || h.ttl > max_ttl) continue;
    if (kind != HopSelection::all && !h.answers_echo) continue;
    out.push_back(h);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const HopRecord& a, const HopRecord& b) { return a.ttl < b.ttl; });
  if (kind == HopSelection::echo_frag_first)
    std::stable_partition(out.begin(), out.end(), [](const HopRecord& h) { return h.frag_te; });
  return out;
}

std::string hop_survey_text(const HopSurvey& survey) {
  std::string text = "hops=[";
  for (std::size_t i = 0; i < survey.hops.size(); ++i) {
    const auto& h = survey.hops[i];
    if (i > 0) text += ' ';
    text += std::to_string(h.ttl) + ":" + h.ip;
    text += h.answers_echo ? (h.frag_te ? " echo+frag" : " echo") : " te-only";
  }
  text += "] dirs=";
  for (std::size_t i = 0; i < survey.directions_tried.size(); ++i) {
    if (i > 0) text += ',';
    text += survey.directions_tried[i];
  }
  return text;
}

}  // namespace lineest

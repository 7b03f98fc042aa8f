// Env: the host's full OS facts and what the two calls the measurements issue at
// high rates cost (one interface-counter read, one ICMP statistics read),
//   cost per call = elapsed over N calls / N
// It sends nothing. The packet monitor tool of other platforms has no Linux
// counterpart and is reported absent.
#include <cstdint>
#include <cstdio>

#include "lineest/deepcal/stages.h"
#include "lineest/netenv/os_facts.h"
#include "lineest/os/clock.h"
#include "lineest/os/packet_capture.h"
#include "lineest/os/process_runner.h"
#include "lineest/probes/probe_primitives.h"

namespace lineest {
namespace {

constexpr int kCounterReads = 20000;  // enough calls to read the mean in 0.01 us
constexpr int kIcmpReads = 50000;
constexpr double kUsPerS = 1e6;

std::string cost_text(double us) {
  if (us < 0) return "n/a";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2fus", us);
  return buf;
}

nlohmann::json cost_json(double us) { return us < 0 ? nlohmann::json(nullptr) : nlohmann::json(us); }

}  // namespace

// The system's packet monitor here is the capture helper teqo-capture: present
// when it is installed where the program looks for it and this user may run it.
bool pktmon_present() { return os::is_executable_file(os::capture_helper_path()); }

double icmp_stats_call_cost_us(int n) {
  if (n <= 0) return -1.0;
  std::uint64_t fold = 0;
  const double t0 = qpc_seconds();
  for (int i = 0; i < n; ++i) {
    std::uint32_t c = 0;
    fold += read_icmp_time_exceeded(c) ? c : 1;
  }
  const double t1 = qpc_seconds();
  volatile std::uint64_t sink = fold;
  (void)sink;
  return (t1 - t0) / n * kUsPerS;
}

StageResult stage_env(DeepCalContext& ctx) {
  const OsFacts os = read_os_facts();
  ctx.report["host"]["os"] = {{"family", os_family_name(os)},
                              {"major", os.major},
                              {"minor", os.minor},
                              {"build", os.build},
                              {"ubr", os.ubr},
                              {"display_version", os.display_version},
                              {"edition_id", os.edition_id},
                              {"product_name", os.product_name},
                              {"installation_type", os.installation_type},
                              {"arch", os.arch},
                              {"locale", os.locale},
                              {"elevated", os.elevated}};
  const std::string line = os_facts_line(os);
  ctx.emit(line);
  const bool pktmon = pktmon_present();
  ctx.report["host"]["pktmon_present"] = pktmon;
  ctx.emit(std::string("pktmon=") + (pktmon ? "present" : "absent"));
  double getifentry = -1.0;
  if (ctx.ifindex != 0) {
    std::uint64_t fold = 0;
    const double t0 = qpc_seconds();
    for (int i = 0; i < kCounterReads; ++i) fold += ctx.read_counters().in_octets;
    const double t1 = qpc_seconds();
    volatile std::uint64_t sink = fold;
    (void)sink;
    getifentry = (t1 - t0) / kCounterReads * kUsPerS;
  }
  const double geticmp = icmp_stats_call_cost_us(kIcmpReads);
  ctx.emit("poll getifentry=" + cost_text(getifentry) + " geticmp=" + cost_text(geticmp));
  return stage_ok({{"os", line},
                   {"os_build", os.build},
                   {"os_ubr", os.ubr},
                   {"os_display_version", os.display_version},
                   {"pktmon_present", pktmon},
                   {"getifentry_us", cost_json(getifentry)},
                   {"geticmp_us", cost_json(geticmp)}});
}

}  // namespace lineest

// What the estimator core reads from other subsystems, as small interfaces and
// function objects. The running program binds each to its subsystem; an empty
// one answers the "not available" outcome its owner specifies (no shared-line
// verdict, no WAN rates). Tests inject fakes through EstimatorDeps (a scripted
// counter source, paced poll and probes).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lineest/analysis/interface_counters.h"
#include "lineest/analysis/paced_poll.h"
#include "lineest/base/clock.h"
#include "lineest/gateway/gateway_views.h"
#include "lineest/os/sock_diag.h"
#include "lineest/probes/nic_fingerprint.h"
#include "lineest/shaper/veltrac_poller.h"
#include "lineest/store/line_identity.h"

namespace lineest {

struct MainLoopArgs;  // real_estimator.h
struct DeepCalOptions;   // deepcal/deepcal.h
struct DeepCalCallbacks;
struct DeepCalOutcome;

// One captured organic burst as handed to the epoch evaluation.
struct CapturedEpoch {
  PacedPoll poll;
  bool tx = false;                       // the burst's direction
  std::vector<double> dp_rtt_ms;         // TTL probe-series samples (empty when none ran)
  std::vector<double> dp_rx_Bps;         // the interface's rates over each sample's span
  std::vector<double> dp_tx_Bps;
};

// Injected dependencies; empty members take the real ones.
struct EstimatorDeps {
  std::function<IfCounters(int ifindex)> read_counters;
  std::function<PacedPoll(int ifindex, double duration_s, double period_us)> paced_poll;
  // An organic burst's capture, shown to the stop test poll by poll (it ends
  // when the other direction takes over). Empty: paced_poll (which runs its
  // whole span), else the real capture.
  std::function<PacedPoll(int ifindex, double duration_s, double period_us, const PollStop& stop)> watched_poll;
  // One idle echo ping: RTT in ms when answered with status 0.
  std::function<std::optional<double>(const std::string& addr, int ttl, int timeout_ms, int payload)> echo;
  // One TTL-limited UDP probe: RTT in ms when a Time-Exceeded answered.
  std::function<std::optional<double>(const std::string& addr, int ttl, int port, double timeout_s)> udp_probe;
  // The start-up's choice of interface; 0 = none.
  std::function<int()> choose_interface;
  // The attachment of an interface (0: the default route's); empty: identify_line.
  std::function<LineIdentity(int ifindex)> identify;
  // Link speed of an interface in bytes/s (upper bound of a plausible counter rate); 0 = unknown.
  std::function<double(int ifindex)> link_max_Bps;
  // Whether an interface carries traffic now (up, with a carrier) and its name.
  // Empty: the kernel's link table, unless `identify` is injected (its made-up
  // interface is taken to carry).
  std::function<std::pair<bool, std::string>(int ifindex)> link_state;
  // The TCP connections that opened in the estimator's network namespace, each
  // with its tcp_info progress (empty optional: the table could not be read).
  // Empty: the kernel's table through sock_diag, both families.
  std::function<std::optional<std::vector<os::TcpSocketRow>>()> tcp_sockets;
  // The NIC fingerprint probe (ifindex, reflector, repetitions, budget s, payload
  // ceiling, echo size scale). Empty: the real probe, except under skip_hop_search,
  // where no probe runs.
  std::function<NicFingerprint(int, const std::string&, int, double, int, double)> fingerprint_probe;
  // Skip the start-up's hop search (tests).
  bool skip_hop_search = false;
  // With skip_hop_search: the first hop the idle ping uses (empty: none).
  std::string echo_hop;
  // Adjusts the start-up's path facts before the main loop runs (tests give a dp TTL).
  std::function<void(MainLoopArgs&)> adjust_path_facts;
  // Behave as if no pacing timer could be made (tests the busy-spin path's line).
  bool force_no_timer = false;
  // The clock the estimator runs on: every time reading and wait (empty: the real clock).
  std::shared_ptr<Clock> clock;
  // The shared-line monitor's clock (empty: the estimator's).
  std::shared_ptr<Clock> monitor_clock;
  // Builds and starts the gateway WAN meter for (gateway, interface). Empty: the
  // real UPnP meter, unless `identify` is injected (a made-up attachment has no
  // gateway to ask, so no meter is built).
  std::function<std::unique_ptr<WanMeterView>(const std::string& gateway, int ifindex)> make_wan_meter;
  // Tests: every window counts as one a WAN meter watched (without its counts),
  // as behind a router with UPnP on; false: only a meter giving rates watches.
  bool meter_watches = false;
  // Where the traffic-shaper product's tool and configuration are (tests: a folder
  // with a stand-in tool), and the shaper poller's wait (empty: a real timed wait).
  VeltracInstall veltrac_install;
  VeltracPoller::Wait veltrac_wait;
  // Runs the deep calibration battery (empty: the real battery on the line).
  std::function<int(const DeepCalOptions&, const DeepCalCallbacks&, DeepCalOutcome*)> run_deepcal;
  // Whether the connection is metered, for the usage-dump uploader and the
  // radio knee (empty: the network manager's flag of the primary connection).
  std::function<bool()> is_metered;
  // Test seams of the usage-dump uploader, set only by test programs (the
  // shipped program never fills them): a CA file trusted besides the system's
  // and "host:port:address" pins, comma-separated. Verification itself is
  // never switched off.
  std::string dump_test_ca;
  std::string dump_test_resolve;
};

// Whether the line's high-water mark (its historic floor) is in force: always
// while the per-flow tier measures (tier "on", flow source "etw_per_flow"),
// else as the user's hwm setting says.
bool hwm_active(std::string_view etw_tier, bool hwm_setting, std::string_view flow_source);
// The LAN veto: always in force while the per-flow tier delivers per-flow bytes, else the user's switch.
bool lan_veto_active(std::string_view etw_tier, bool lan_veto_setting, std::string_view flow_source);


}  // namespace lineest

/*
 * Decides whether the per-flow capture may run, and starts the change of group membership that
 * allows it. compute_etw_access reads the group facts through the os layer and passes them, with a
 * trial start of the helper, to decide_etw_access, which applies the rules and reads no system
 * state itself. The mutex serialises these trial runs; the other queries read the facts without
 * it. For a grant, request_group_change runs this program again with higher rights, and that
 * second process does the work of set_capture_group_membership.
 */
#include "lineest/capture/capture_access.h"

#include <unistd.h>

#include <mutex>

namespace lineest {
namespace {

constexpr int kProbeTimeout_ms = 5000;     // the helper sets up its socket and says it is ready
constexpr int kGrantTimeout_ms = 180000;   // the user reads the authorisation dialog
constexpr int kGrantFailed = 2;

std::mutex& etw_access_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

const char* etw_tier_name(EtwTier tier) {
  switch (tier) {
    case EtwTier::off: return "off";
    case EtwTier::pending: return "pending";
    case EtwTier::on: return "on";
  }
  return "off";
}

const char* etw_reason_name(EtwReason reason) {
  switch (reason) {
    case EtwReason::not_consented: return "not_consented";
    case EtwReason::not_in_group: return "not_in_group";
    case EtwReason::needs_sign_in: return "needs_sign_in";
    case EtwReason::grant_declined: return "grant_declined";
    case EtwReason::probe_failed: return "probe_failed";
    case EtwReason::not_probed: return "not_probed";
    case EtwReason::active: return "active";
  }
  return "not_probed";
}

const char* flow_source_name(FlowSource source) {
  return source == FlowSource::etw_per_flow ? "etw_per_flow" : "counters";
}

EtwAccess decide_etw_access(bool user_enabled, bool grant_declined, const os::CaptureGroupFacts& facts,
                            const std::function<bool()>& probe) {
  if (!user_enabled) return {EtwTier::off, EtwReason::not_consented};
  // Either source is enough for membership, but neither counts unless the group exists.
  const bool member = facts.group_exists && (facts.process_in_group || facts.account_in_group);
  if (!member || !facts.helper_installed) {
    // A refusal is reported only while the user is still no member. A member whose helper is
    // missing gets not_in_group even after an earlier refusal.
    return {EtwTier::off, grant_declined && !member ? EtwReason::grant_declined : EtwReason::not_in_group};
  }
  // An empty probe counts as a failed one, so a member then ends as pending and not as on.
  if (probe && probe()) return {EtwTier::on, EtwReason::active};
  return {EtwTier::pending, facts.process_in_group ? EtwReason::probe_failed : EtwReason::needs_sign_in};
}

EtwAccess compute_etw_access(bool user_enabled, bool grant_declined, const std::string& probe_interface) {
  std::lock_guard lock(etw_access_mutex());
  // Tested before the facts are read, so that without consent no group is looked up and no helper
  // started.
  if (!user_enabled) return {EtwTier::off, EtwReason::not_consented};
  const std::string helper = os::capture_helper_path();
  const os::CaptureGroupFacts facts = os::read_capture_group_facts(helper);
  return decide_etw_access(user_enabled, grant_declined, facts, [&] {
    const std::string ifname = probe_interface.empty() ? os::first_capture_interface() : probe_interface;
    if (ifname.empty()) return false;
    const os::CaptureOpen opened = os::open_capture_via_helper(helper, ifname, kProbeTimeout_ms);
    if (!opened.ok()) return false;
    os::CaptureStream stream;  // ready: closing it ends the helper
    stream.attach(opened);
    return true;
  });
}

bool capture_grant_possible() {
  const os::CaptureGroupFacts facts = os::read_capture_group_facts(os::capture_helper_path());
  return facts.helper_installed && facts.group_exists && facts.elevation_found;
}

bool etw_tier_on(EtwTier tier) { return tier == EtwTier::on; }

bool should_prompt(bool user_enabled, EtwTier tier, bool condition, bool interactive, bool prompted_before) {
  // A pending user is already a member and gains nothing from a prompt, hence the test for off.
  // That tier also covers a missing helper, which only capture_grant_possible tells apart.
  return user_enabled && condition && interactive && !prompted_before && tier == EtwTier::off;
}

int request_group_change(bool grant) {
  const std::string self = os::own_executable_path();
  // Without its own path there is nothing to run again, so no dialog appears.
  if (self.empty()) return kGrantFailed;
  return os::relaunch_for_capture_group(grant, self, kGrantTimeout_ms);
}

bool set_capture_group_membership(bool add) { return os::change_capture_group_membership(add); }

bool is_user_in_capture_group() {
  const os::CaptureGroupFacts f = os::read_capture_group_facts(os::capture_helper_path());
  return f.process_in_group || f.account_in_group;
}

}  // namespace lineest

// Who may run the per-flow capture, and the tier that follows. On Linux the
// right is membership of the group teqo-capture, whose members may run the
// capture helper. The group is read twice: from this process's own groups
// (fixed at sign-in) and from the group database (changed at once by a grant),
// so a fresh grant shows as "needs_sign_in" until the next session:
//
//   consent off                              -> off,     not_consented
//   neither process nor database has the user -> off,    not_in_group (grant_declined after a refused prompt)
//   a member and the helper opens a ring      -> on,      active
//   a member, the helper fails, process has it -> pending, probe_failed
//   a member, the helper fails, database only  -> pending, needs_sign_in
//
// A missing helper (not installed) reads like a missing membership, but no
// grant is offered for it: the helper must be installed first.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "lineest/os/packet_capture.h"

namespace lineest {

enum class EtwTier : std::uint8_t { off = 0, pending = 1, on = 2 };
enum class EtwReason : std::uint32_t {
  not_consented = 0,
  not_in_group = 1,
  needs_sign_in = 2,
  grant_declined = 3,
  probe_failed = 4,
  not_probed = 5,
  active = 6,
};
enum class FlowSource : std::uint32_t { counters = 0, etw_per_flow = 1 };

struct EtwAccess {
  EtwTier tier = EtwTier::off;
  EtwReason reason = EtwReason::not_probed;
  bool operator==(const EtwAccess&) const = default;
};

const char* etw_tier_name(EtwTier tier);
const char* etw_reason_name(EtwReason reason);
const char* flow_source_name(FlowSource source);

// The decision from the group facts; probe runs only for a member with the helper installed.
EtwAccess decide_etw_access(bool user_enabled, bool grant_declined, const os::CaptureGroupFacts& facts,
                            const std::function<bool()>& probe);

// The decision for this process: reads the facts and, for a member, opens and
// closes a ring on probe_interface through the helper. Serialised process-wide.
EtwAccess compute_etw_access(bool user_enabled, bool grant_declined, const std::string& probe_interface);

// A grant can work: the helper is installed, its group exists and pkexec is
// there to ask for approval.
bool capture_grant_possible();

bool etw_tier_on(EtwTier tier);
bool should_prompt(bool user_enabled, EtwTier tier, bool condition, bool interactive, bool prompted_before);

// The grant road. request_group_change re-runs this program through pkexec
// (0 done, 1 declined, 2 failed; blocks up to 180 s); set_capture_group_membership
// is the elevated child's work (the user from PKEXEC_UID only).
int request_group_change(bool grant);
bool set_capture_group_membership(bool add);
bool is_user_in_capture_group();

}  // namespace lineest

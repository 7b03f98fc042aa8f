// The capture tier from the group facts: consent, membership in the process
// and in the group database, the helper's presence and its probe.
#include <gtest/gtest.h>

#include "lineest/capture/capture_access.h"

namespace lineest {
namespace {

// Checks how consent, an earlier refusal, the group facts and the helper's probe combine into a
// tier and a reason, and then the name functions and the prompt rule. The probe is handed over as
// a callback, so each row can check both the decision and whether the probe ran at all.
TEST(EtwAccess, TierTable) {
  struct Case {
    const char* why;
    bool consent, declined;
    os::CaptureGroupFacts facts;  // installed, group, process, account
    bool probe_ok;
    EtwAccess want;
    bool probe_called;
  };
  const Case cases[] = {
      {"consent off asks nothing", false, false, {true, true, true, true}, true, {EtwTier::off, EtwReason::not_consented}, false},
      {"not installed", true, false, {false, false, false, false}, true, {EtwTier::off, EtwReason::not_in_group}, false},
      {"installed, not a member", true, false, {true, true, false, false}, true, {EtwTier::off, EtwReason::not_in_group}, false},
      {"not a member after a refused prompt", true, true, {true, true, false, false}, true, {EtwTier::off, EtwReason::grant_declined}, false},
      {"member now", true, false, {true, true, true, true}, true, {EtwTier::on, EtwReason::active}, true},
      {"a member ignores the declined flag", true, true, {true, true, true, true}, true, {EtwTier::on, EtwReason::active}, true},
      {"member, helper fails", true, false, {true, true, true, true}, false, {EtwTier::pending, EtwReason::probe_failed}, true},
      {"granted in this session", true, false, {true, true, false, true}, false, {EtwTier::pending, EtwReason::needs_sign_in}, true},
      {"group gone", true, false, {true, false, false, false}, true, {EtwTier::off, EtwReason::not_in_group}, false},
  };
  for (const Case& c : cases) {
    // Reset for each row, so a probe from an earlier row cannot count for this one.
    bool called = false;
    // In these rows the probe runs only with consent and with membership in the process or the
    // account. If only the account is a member, a failed probe means needs_sign_in; if the process
    // is one too, it means probe_failed.
    const EtwAccess got = decide_etw_access(c.consent, c.declined, c.facts, [&] {
      called = true;
      return c.probe_ok;
    });
    EXPECT_EQ(got, c.want) << c.why;
    EXPECT_EQ(called, c.probe_called) << c.why;
  }
}

TEST(EtwAccess, NamesAndPredicates) {
  // Values outside the enum must still give a name, so each function has a fallback.
  EXPECT_STREQ(etw_tier_name(static_cast<EtwTier>(9)), "off");
  EXPECT_STREQ(etw_reason_name(static_cast<EtwReason>(99)), "not_probed");
  EXPECT_STREQ(flow_source_name(static_cast<FlowSource>(7)), "counters");
  EXPECT_STREQ(flow_source_name(FlowSource::etw_per_flow), "etw_per_flow");
  // This is the one combination that prompts; each call below changes a single argument of it and
  // must return false.
  EXPECT_TRUE(should_prompt(true, EtwTier::off, true, true, false));
  EXPECT_FALSE(should_prompt(true, EtwTier::pending, true, true, false));
  EXPECT_FALSE(should_prompt(true, EtwTier::on, true, true, false));
  EXPECT_FALSE(should_prompt(true, EtwTier::off, true, false, false));
  EXPECT_FALSE(should_prompt(true, EtwTier::off, true, true, true));
}

}  // namespace
}  // namespace lineest

// The fixture of a suite whose tests share one lab: Derived::lab_params()
// (public, static) says the line. The lab is up for the whole suite (ctest runs
// each test in its own process, so it comes up and goes down around each test)
// and a test skips with the reason when the lab is not usable. A derived SetUp
// calls this one first and returns when the test was skipped.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "tests/lab/lab_support.h"

namespace lineest::lab {

template <class Derived>
class LabSuiteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { guard_ = std::make_unique<LabGuard>(Derived::lab_params()); }
  static void TearDownTestSuite() { guard_.reset(); }
  void SetUp() override { TEQO_LAB_REQUIRE(*guard_); }
  static inline std::unique_ptr<LabGuard> guard_;
};

// The line whose router and ISP hop keep Linux's default ICMP error rate limits.
inline LabParams strict_icmp_line() {
  LabParams p;
  p.icmp_strict = true;
  return p;
}

}  // namespace lineest::lab

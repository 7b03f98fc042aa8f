// Every test starts with the process-wide cancel flag clear. Stopping or
// destroying an estimator sets it (as it must, to end the probes and captures of
// a stopping estimator); a test must not inherit that from whichever test
// happened to run before it in the same process.
#pragma once

#include <gtest/gtest.h>

#include "lineest/base/cancel.h"

namespace testing_support {

class ClearCancelFlag : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { lineest::set_cancel_requested(false); }
};

// Installs the listener (gtest owns it afterwards).
inline void clear_cancel_flag_before_each_test() {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ClearCancelFlag);
}

}  // namespace testing_support

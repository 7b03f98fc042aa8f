// Test entry: every unit test runs with its data directory redirected to a fresh
// temporary folder and the real-directory guard armed, so no test can read or
// write a real user's files. Every test also starts with the process-wide cancel
// flag clear: stopping or destroying an estimator sets it (as it must, to end
// the probes of a stopping estimator), and a test must not inherit that from
// whichever test happened to run before it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "lineest/core/estimator.h"

namespace {

class ClearCancelFlag : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { lineest::set_cancel_requested(false); }
};

}  // namespace

int main(int argc, char** argv) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "teqo_test_XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return 2;
  setenv("TEQO_CONFIG_DIR", tmpl.c_str(), 1);
  setenv("TEQO_TEST_FORBID_REAL_CONFIG", "1", 1);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new ClearCancelFlag);
  const int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return rc;
}

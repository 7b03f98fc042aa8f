// Test entry: every unit test runs with its data directory redirected to a fresh
// temporary folder and the real-directory guard armed, so no test can read or
// write a real user's files. Every test also starts with the process-wide cancel
// flag clear (see cancel_flag_listener.h).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "tests/support/cancel_flag_listener.h"

int main(int argc, char** argv) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "teqo_test_XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return 2;
  setenv("TEQO_CONFIG_DIR", tmpl.c_str(), 1);
  setenv("TEQO_TEST_FORBID_REAL_CONFIG", "1", 1);
  ::testing::InitGoogleTest(&argc, argv);
  testing_support::clear_cancel_flag_before_each_test();
  const int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return rc;
}

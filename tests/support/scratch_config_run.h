// Runs a test binary's tests with the data directory redirected to a fresh
// temporary folder (removed afterwards) and the real-directory guard armed, so
// no test reads or writes a real user's files; every test also starts with the
// process-wide cancel flag clear (see cancel_flag_listener.h).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

#include "tests/support/cancel_flag_listener.h"

namespace testing_support {

// folder_stem: the temporary folder's name before its random part.
inline int run_tests_in_scratch_config(int argc, char** argv, const char* folder_stem) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(folder_stem) + "XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) return 2;
  setenv("TEQO_CONFIG_DIR", tmpl.c_str(), 1);
  setenv("TEQO_TEST_FORBID_REAL_CONFIG", "1", 1);
  ::testing::InitGoogleTest(&argc, argv);
  clear_cancel_flag_before_each_test();
  const int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return rc;
}

}  // namespace testing_support

// The terms as the consent record in window.json holds them: only a true
// "licenseAccepted" counts, and reading never moves the host's file.
#include "lineest/store/consent_record.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace lineest {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

TEST(ConsentRecord, OnlyATrueAcceptanceCounts) {
  struct Case {
    const char* doc;
    bool accepted;
  };
  const Case cases[] = {
      {R"({"prefs":{"consent":{"licenseAccepted":true,"dumpUpload":false}}})", true},
      {R"({"prefs":{"consent":{"licenseAccepted":false}}})", false},
      {R"({"prefs":{"consent":{"licenseAccepted":"yes"}}})", false},
      {R"({"prefs":{"consent":{"licenseAccepted":1}}})", false},
      {R"({"prefs":{"consent":{}}})", false},
      {R"({"prefs":{"consent":true}})", false},
      {R"({"prefs":{}})", false},
      {R"({"consent":{"licenseAccepted":true}})", false},  // not where the host keeps it
      {R"([])", false},
  };
  for (const Case& c : cases) EXPECT_EQ(terms_accepted_in(nlohmann::json::parse(c.doc)), c.accepted) << c.doc;
}

TEST(ConsentRecord, ReadsWindowJsonOfTheDataFolderAndLeavesABrokenOneInPlace) {
  TempDir dir;
  ScopedEnv config("TEQO_CONFIG_DIR", dir.path().c_str());
  const std::string path = window_json_path();
  EXPECT_EQ(path, dir.path() + "/window.json");
  EXPECT_FALSE(terms_accepted_at(path));  // no file
  {
    std::ofstream(path) << R"({"group":"graphs","prefs":{"consent":{"licenseAccepted":true}}})";
  }
  EXPECT_TRUE(terms_accepted_at(path));
  {
    std::ofstream(path, std::ios::trunc) << "{not json";
  }
  EXPECT_FALSE(terms_accepted_at(path));
  EXPECT_TRUE(std::filesystem::exists(path));  // the host's file is not kept aside by this reader
}

}  // namespace
}  // namespace lineest

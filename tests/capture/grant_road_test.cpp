// The unprivileged half of the grant road: the program re-runs itself through
// pkexec with a fixed argument list and reads pkexec's exit code. A stand-in
// pkexec on PATH records what it was asked and answers as told.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "lineest/os/packet_capture.h"

namespace lineest {
namespace {

class GrantRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/teqo-grant-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string pkexec = dir_ + "/pkexec";
    std::ofstream(pkexec) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << dir_ << "/args\"\nexit \"$STANDIN_CODE\"\n";
    chmod(pkexec.c_str(), 0755);
    if (const char* p = getenv("PATH")) saved_path_ = p;
    setenv("PATH", (dir_ + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    unsetenv("STANDIN_CODE");
    std::filesystem::remove_all(dir_);
  }
  std::string args() {
    std::ifstream in(dir_ + "/args");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_, saved_path_;
};

TEST_F(GrantRoad, PkexecAnswersMapToDoneDeclinedFailed) {
  struct Case {
    const char* code;
    bool grant;
    int want;
    const char* flag;
  };
  for (const Case& c : {Case{"0", true, 0, "--grant-capture-group"}, Case{"126", true, 1, "--grant-capture-group"},
                        Case{"127", false, 2, "--revoke-capture-group"}, Case{"1", false, 2, "--revoke-capture-group"}}) {
    setenv("STANDIN_CODE", c.code, 1);
    EXPECT_EQ(os::relaunch_for_capture_group(c.grant, "/opt/teqo/teqo_ledrix", 10000), c.want) << c.code;
    // Only the program's own path and the fixed flag: never a user name or id.
    EXPECT_EQ(args(), std::string("/opt/teqo/teqo_ledrix\n") + c.flag + "\n") << c.code;
  }
}

TEST_F(GrantRoad, NoPkexecOrNoOwnPathFails) {
  EXPECT_TRUE(os::read_capture_group_facts("/nonexistent/helper").elevation_found) << "the stand-in is on PATH";
  setenv("PATH", "/nonexistent", 1);
  // Nothing could ask for approval: the page offers no grant.
  EXPECT_FALSE(os::read_capture_group_facts("/nonexistent/helper").elevation_found);
  EXPECT_EQ(os::relaunch_for_capture_group(true, "/opt/teqo/teqo_ledrix", 1000), 2);
  EXPECT_EQ(os::relaunch_for_capture_group(true, "", 1000), 2);
  EXPECT_EQ(os::relaunch_for_capture_group(true, "relative/path", 1000), 2);
}

}  // namespace
}  // namespace lineest

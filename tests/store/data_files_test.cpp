/*
 * Exercises the removal of a data file, the text for each result, the lookup of the line store's
 * path and the guard that ends the process on a real config folder. The cases steer the code
 * through environment variables: with TEQO_CONFIG_DIR set a removal deletes outright, and without
 * it the file goes to the Trash below XDG_DATA_HOME. The cases that touch files work in their own
 * TempDir, declared before the ScopedEnv objects that point into it.
 */
#include "lineest/store/data_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "lineest/store/files.h"
#include "tests/support/temp_dir.h"

namespace lineest {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

void touch(const std::string& path) { std::ofstream(path) << "x"; }

TEST(RemoveResultName, Texts) {
  // 7 and -1 lie on either side of the known codes 0 to 3, and both must give the fallback text.
  const struct { RemoveResult r; const char* text; } rows[] = {
      {0, "nothing to remove"}, {1, "moved to the Trash"}, {2, "deleted"},
      {3, "COULD NOT be removed"}, {7, "?"}, {-1, "?"}};
  for (const auto& row : rows) EXPECT_STREQ(remove_result_name(row.r), row.text) << row.r;
}

TEST(RemoveDataFile, RedirectedDirectoryDeletesOutright) {
  TempDir tmp;
  ScopedEnv env("TEQO_CONFIG_DIR", tmp.path().c_str());
  const std::string f = tmp.file("linespeed_fp.json");
  touch(f);
  EXPECT_EQ(remove_data_file(f), kRemoveDeleted);
  EXPECT_FALSE(std::filesystem::exists(f));
  // The file is already gone, so a repeated removal is not reported as a failure.
  EXPECT_EQ(remove_data_file(f), kRemoveNothing);
  EXPECT_EQ(remove_data_file(tmp.path()), kRemoveNothing);  // a directory
  EXPECT_EQ(remove_data_file(""), kRemoveNothing);
}

TEST(RemoveDataFile, NormalUseMovesToTheTrashWithItsRecord) {
  TempDir tmp;
  const std::string data_home = tmp.file("share");
  // Just the data home exists here. The Trash folders below it are left to the removal, and the
  // count must read 0 without them.
  std::filesystem::create_directory(data_home);
  ScopedEnv env("TEQO_CONFIG_DIR", nullptr);
  ScopedEnv xdg("XDG_DATA_HOME", data_home.c_str());
  const std::string f = tmp.file("trace.txt");
  touch(f);
  const std::int64_t before = recycle_bin_count(f);
  EXPECT_EQ(before, 0);
  EXPECT_EQ(remove_data_file(f), kRemoveTrashed);
  EXPECT_FALSE(std::filesystem::exists(f));
  EXPECT_EQ(recycle_bin_count(f), 1);
  EXPECT_TRUE(std::filesystem::exists(data_home + "/Trash/files/trace.txt"));
  const std::string info = read_file(data_home + "/Trash/info/trace.txt.trashinfo");
  EXPECT_NE(info.find("[Trash Info]\nPath=" + f + "\nDeletionDate="), std::string::npos);
  // A second file of the same name gets a distinct Trash name.
  touch(f);
  EXPECT_EQ(remove_data_file(f), kRemoveTrashed);
  // Both copies count for the same original path although their Trash names differ.
  EXPECT_EQ(recycle_bin_count(f), 2);
}

TEST(LineStorePath, RedirectAppDataAndFallbacks) {
  TempDir tmp;
  {
    ScopedEnv env("TEQO_CONFIG_DIR", tmp.path().c_str());
    EXPECT_EQ(line_store_path(), tmp.path() + "/linespeed_fp.json");
  }
  ScopedEnv env("TEQO_CONFIG_DIR", nullptr);
  // This part resolves paths with no redirect, so the guard has to be off or it would end the test
  // process.
  ScopedEnv guard("TEQO_TEST_FORBID_REAL_CONFIG", nullptr);
  const std::string appdata = tmp.file("roaming");
  std::filesystem::create_directory(appdata);
  {
    ScopedEnv a("APPDATA", appdata.c_str());
    EXPECT_EQ(line_store_path(), appdata + "/teqo_ledrix/linespeed_fp.json");
  }
  // A roaming folder that cannot be created falls back to the executable's folder.
  ScopedEnv a("APPDATA", tmp.file("no/such/parent").c_str());
  const std::string p = line_store_path();
  // The executable's folder depends on the build, so just the file name is compared.
  EXPECT_EQ(p.substr(p.rfind('/')), "/linespeed_fp.json");
  EXPECT_EQ(p.find(tmp.path()), std::string::npos);
}

// The guard's message says what happened, where, and that nothing was touched.
TEST(RealConfigGuardDeathTest, MessageNamesTheFolderAndTheReason) {
  TempDir tmp;
  ScopedEnv x("XDG_CONFIG_HOME", tmp.path().c_str());
  ScopedEnv guard("TEQO_TEST_FORBID_REAL_CONFIG", "1");
  // EXPECT_EXIT runs the call in a child process. The folder is passed with a trailing slash, but
  // the message shows it without one.
  EXPECT_EXIT(forbid_real_config_dir(tmp.path() + "/teqo_ledrix/"), ::testing::ExitedWithCode(86),
              "REAL CONFIG DIR FORBIDDEN: code under test resolved the developer's real store directory .*/teqo_ledrix "
              "with no TEQO_CONFIG_DIR redirect in effect\\. Ending the process before anything is read or "
              "written\\.\n$");
}

}  // namespace
}  // namespace lineest

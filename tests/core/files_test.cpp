/*
 * Tests where the data folder is, how files in it are read and replaced, and the clocks. The
 * folder is looked up from environment variables, so the tests set those through ScopedEnv and
 * keep their files inside a TempDir. Writing goes through a temporary file and a rename; the
 * failure cases look for the old content and for leftovers. read_file has no separate error
 * result: a missing, oversized or non-regular file reads as an empty text, the same as an empty
 * one.
 */
#include "lineest/store/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "lineest/os/fs.h"
#include "lineest/store/data_files.h"
#include "tests/support/temp_dir.h"

namespace lineest {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

// "data" is created because its parent exists. "missing/parent" is not, since that would take two
// levels, yet the path is still returned, so a caller may get a folder that does not exist.
TEST(ConfigDir, OverrideIsUsedAndCreatedOneLevelOnly) {
  TempDir tmp;
  const std::string dir = tmp.file("data");
  {
    ScopedEnv env("TEQO_CONFIG_DIR", dir.c_str());
    EXPECT_EQ(config_dir(), dir);
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    EXPECT_EQ(settings_path(), dir + "/settings.json");
    EXPECT_EQ(trace_path(), dir + "/trace.txt");
  }
  const std::string deep = tmp.file("missing/parent");
  ScopedEnv env("TEQO_CONFIG_DIR", deep.c_str());
  EXPECT_EQ(config_dir(), deep);  // returned although it could not be made
  EXPECT_FALSE(std::filesystem::exists(deep));
}

TEST(ConfigDir, OverrideOf260CharactersIsIgnored) {
  TempDir tmp;
  const std::string home = tmp.file("home");
  std::filesystem::create_directory(home);
  ScopedEnv h("HOME", home.c_str());
  ScopedEnv x("XDG_CONFIG_HOME", nullptr);
  // With the guard set, reaching the folder under HOME would end the process. This test wants that
  // fallback, so it clears the guard and points HOME into the temporary folder.
  ScopedEnv guard("TEQO_TEST_FORBID_REAL_CONFIG", nullptr);
  std::string exact = tmp.path() + "/";
  // Pads the path to 259 characters, the longest override that is used. One more character makes
  // 260, and the folder under HOME is taken instead.
  exact += std::string(259 - exact.size(), 'a');
  {
    ScopedEnv env("TEQO_CONFIG_DIR", exact.c_str());
    EXPECT_EQ(config_dir(), exact);
  }
  const std::string too_long = exact + "b";
  ScopedEnv env("TEQO_CONFIG_DIR", too_long.c_str());
  EXPECT_EQ(config_dir(), home + "/.config/teqo_ledrix");
  EXPECT_TRUE(std::filesystem::is_directory(home + "/.config/teqo_ledrix"));
}

TEST(ConfigDirDeathTest, RealDirectoryEndsTheProcessUnderTheGuard) {
  TempDir tmp;
  ScopedEnv h("HOME", tmp.path().c_str());
  ScopedEnv x("XDG_CONFIG_HOME", nullptr);
  ScopedEnv env("TEQO_CONFIG_DIR", nullptr);
  ScopedEnv guard("TEQO_TEST_FORBID_REAL_CONFIG", "1");
  // EXPECT_EXIT runs config_dir in a child process, so exit code 86 ends the child and not the
  // test run.
  EXPECT_EXIT(config_dir(), ::testing::ExitedWithCode(86), "REAL CONFIG DIR FORBIDDEN");
}

TEST(ReadFile, MissingEmptyAndNonAsciiPaths) {
  TempDir tmp;
  EXPECT_EQ(read_file(""), "");
  EXPECT_EQ(read_file(tmp.file("none.json")), "");
  ASSERT_TRUE(write_file_atomic(tmp.file("empty"), ""));
  EXPECT_EQ(read_file(tmp.file("empty")), "");
  // The literal is split after \xA9 because a hex escape takes in every hex digit that follows,
  // and "e" is one.
  const std::string accented = tmp.file("Ren\xC3\xA9" "e-\xC3\xB8.json");
  // The length is passed explicitly, as a string built from the bare literal would end at the zero
  // byte after "a".
  ASSERT_TRUE(write_file_atomic(accented, std::string("a\0b\n", 4)));
  EXPECT_EQ(read_file(accented), std::string("a\0b\n", 4));
}

TEST(WriteFileAtomic, ReplacesAndLeavesNoTemporary) {
  TempDir tmp;
  const std::string path = tmp.file("settings.json");
  ASSERT_TRUE(write_file_atomic(path, "one"));
  ASSERT_TRUE(write_file_atomic(path, "two"));
  EXPECT_EQ(read_file(path), "two");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST(WriteFileAtomic, FailuresKeepTheOldFileAndLeaveNoTemporary) {
  TempDir tmp;
  ScopedEnv env("TEQO_CONFIG_DIR", tmp.path().c_str());  // plain deletion of a left-over
  // Rename onto a directory fails after the temporary file was written.
  const std::string dir_target = tmp.file("is_a_dir");
  std::filesystem::create_directory(dir_target);
  // The entry makes the directory non-empty, so it cannot be cleared away as an empty one could.
  std::filesystem::create_directory(dir_target + "/x");
  EXPECT_FALSE(write_file_atomic(dir_target, "data"));
  EXPECT_FALSE(std::filesystem::exists(dir_target + ".tmp"));
  EXPECT_NE(last_write_error(), 0);

  // A name longer than the file system allows is refused, not truncated.
  const std::string long_name = tmp.file(std::string(300, 'n'));
  EXPECT_FALSE(write_file_atomic(long_name, "data"));
  EXPECT_EQ(last_write_error(), ENAMETOOLONG);

  // A read-only folder: the old file stays as it was.
  if (geteuid() != 0) {  // root ignores directory permissions
    const std::string ro = tmp.file("ro");
    std::filesystem::create_directory(ro);
    ASSERT_TRUE(write_file_atomic(ro + "/f.json", "old"));
    // Creating a file or renaming one needs write permission on the folder, so 0500 blocks the
    // save although f.json itself is still writable.
    chmod(ro.c_str(), 0500);
    EXPECT_FALSE(write_file_atomic(ro + "/f.json", "new"));
    EXPECT_EQ(read_file(ro + "/f.json"), "old");
    EXPECT_FALSE(std::filesystem::exists(ro + "/f.json.tmp"));
    // Gives the write permission back, without which the contents of the folder could not be
    // deleted.
    chmod(ro.c_str(), 0700);
  }
}

TEST(WriteFileAtomic, AFolderOnTheTemporaryNameNeverBlocksSaves) {
  TempDir tmp;
  const std::string path = tmp.file("settings.json");
  std::filesystem::create_directory(path + ".tmp");  // empty: removed
  ASSERT_TRUE(write_file_atomic(path, "one"));
  EXPECT_EQ(read_file(path), "one");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  std::filesystem::create_directories(path + ".tmp/kept");  // not empty: left alone, another name is used
  ASSERT_TRUE(write_file_atomic(path, "two"));
  EXPECT_EQ(read_file(path), "two");
  EXPECT_TRUE(std::filesystem::is_directory(path + ".tmp/kept"));
  // A temporary file under a numbered name must not stay behind either.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp.1"));
}

TEST(ReadFile, OnlyRegularFilesWithinTheCapAndNeverBlocks) {
  TempDir tmp;
  const std::string fifo = tmp.file("outbox.gz");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_file(fifo), "");  // would wait for a writer for ever
  ASSERT_TRUE(write_file_atomic(tmp.file("big"), std::string(2000, 'b')));
  // The cap is inclusive and the file is read whole or not at all: 2000 bytes under a cap of 1999
  // give an empty text, not the first 1999 bytes.
  EXPECT_EQ(read_file(tmp.file("big"), 1999), "");
  EXPECT_EQ(read_file(tmp.file("big"), 2000).size(), 2000u);
}

TEST(ConfigDir, AnExistingDataFolderIsMadePrivate) {
  TempDir tmp;
  const std::string home = tmp.file("home");
  std::filesystem::create_directories(home + "/.config/teqo_ledrix");
  chmod((home + "/.config/teqo_ledrix").c_str(), 0755);
  chmod((home + "/.config").c_str(), 0755);
  ScopedEnv h("HOME", home.c_str());
  ScopedEnv x("XDG_CONFIG_HOME", nullptr);
  ScopedEnv env("TEQO_CONFIG_DIR", nullptr);
  ScopedEnv guard("TEQO_TEST_FORBID_REAL_CONFIG", nullptr);
  ScopedEnv appdata("APPDATA", nullptr);
  EXPECT_EQ(config_dir(), home + "/.config/teqo_ledrix");
  struct stat st {};
  ASSERT_EQ(stat((home + "/.config/teqo_ledrix").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((home + "/.config").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u) << "the user's own folders are not ours to change";
  // Loosened again after the first call, to show that a later path lookup corrects the mode too
  // and not only the first one.
  chmod((home + "/.config/teqo_ledrix").c_str(), 0775);
  EXPECT_EQ(line_store_path(), home + "/.config/teqo_ledrix/linespeed_fp.json");
  ASSERT_EQ(stat((home + "/.config/teqo_ledrix").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Clocks, WallAndMonotonicAgree) {
  const std::int64_t ms = unix_time_ms();
  EXPECT_GT(ms, 1'700'000'000'000LL);
  // The two clocks are read one after the other, so they may differ slightly; a second of
  // tolerance still catches a wrong unit.
  EXPECT_NEAR(unix_time_s(), static_cast<double>(ms) / 1000.0, 1.0);
  const std::int64_t a = qpc_now_us();
  const std::int64_t b = qpc_now_us();
  EXPECT_LE(a, b);
  EXPECT_EQ(qpc_frequency(), 1'000'000'000);
  // 2,000,000,000 ticks at 1,000,000,000 per second are 2 s, or 2,000,000 microseconds.
  EXPECT_EQ(qpc_to_us(2'000'000'000), 2'000'000);
}

}  // namespace
}  // namespace lineest

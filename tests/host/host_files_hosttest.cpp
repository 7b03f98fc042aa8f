// Host trace lines, trace copy cutting, tray texts and the autostart entry.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "host/core/host_files.h"
#include "lineest/store/files.h"
#include "tests/support/temp_dir.h"

namespace {

using lineest::testing_support::ScopedEnv;
using lineest::testing_support::TempDir;

// The environment variable points the host's data folder at a temporary one, so the test does not
// touch the user's own files. An empty folder gives an empty path instead of a file at the root.
TEST(HostFiles, DataDirFollowsTheRedirect) {
  TempDir dir;
  ScopedEnv env("TEQO_CONFIG_DIR", dir.path().c_str());
  EXPECT_EQ(HostDataDir(), dir.path());
  EXPECT_EQ(TracePathIn(dir.path()), dir.path() + "/trace.txt");
  EXPECT_EQ(WindowJsonPathIn(""), "");

  AppendHostLog(TracePathIn(dir.path()), "window: hello");
  AppendHostLog(TracePathIn(dir.path()), "second");
  const std::string trace = lineest::read_file(TracePathIn(dir.path()));
  ASSERT_EQ(CountTraceLines(trace), 2);
  EXPECT_EQ(trace.substr(0, 1), "[");
  // The time stamp "[hh:mm:ss]" takes the characters 0 to 9, so position 9 is its closing bracket.
  // The 17 characters from there run to the bracket that opens the second line, which proves that
  // exactly one LF ends the first message.
  EXPECT_EQ(trace.substr(9, 17), "] window: hello\n[");
  std::tm t{};
  // One-digit values show that each field is padded to two digits.
  t.tm_hour = 7;
  t.tm_min = 5;
  t.tm_sec = 9;
  EXPECT_EQ(HostLogLine("x", t), "[07:05:09] x\n");
}

// The host's own lines go where the estimator's go and nowhere else: a
// symlink planted as trace.txt is not followed, a FIFO is not waited on.
TEST(HostFiles, HostLinesNeverFollowAPlantedTraceNorWaitOnAFifo) {
  TempDir dir;
  const std::string trace = TracePathIn(dir.path());
  const std::string victim = dir.file("victim.txt");
  { std::ofstream(victim) << "precious\n"; }
  std::filesystem::create_symlink(victim, trace);
  AppendHostLog(trace, "window: planted");
  EXPECT_EQ(lineest::read_file(victim), "precious\n");

  // Removing the path deletes the symlink itself and not its target, which frees the name for the
  // FIFO.
  std::filesystem::remove(trace);
  ASSERT_EQ(mkfifo(trace.c_str(), 0600), 0);
  // With O_NONBLOCK the read end opens at once although there is no writer. Holding it open
  // matters: a non-blocking open for writing fails by itself when a FIFO has no reader, so only
  // with a reader present does the test show that the host refuses the FIFO for what it is.
  const int reader = open(trace.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  AppendHostLog(trace, "window: into the FIFO");
  char buf[64];
  // The read gives 0 when no writer has the FIFO open and -1 when one has it open but wrote
  // nothing. Both mean that no bytes arrived.
  EXPECT_LE(read(reader, buf, sizeof buf), 0) << "a host line went into the FIFO";
  close(reader);
  std::atomic<bool> done{false};
  // Now there is no reader, and a plain blocking open for writing would hang. The call runs on its
  // own thread so that a hang becomes a failed test and not a stuck one.
  std::thread writer([&] {
    AppendHostLog(trace, "window: no reader");
    done = true;
  });
  // 500 waits of 10 ms give the writer about five seconds.
  for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!done) {
    // Opening a read end releases a writer stuck in open. Without it the join below would wait
    // forever, and leaving the test with the thread still joinable would terminate the process.
    const int release = open(trace.c_str(), O_RDONLY | O_NONBLOCK);
    writer.join();
    if (release >= 0) close(release);
    FAIL() << "a host line waited for a reader of the FIFO";
  }
  writer.join();
}

// The scope "today" cuts from the first header line with today's date to the end of the text;
// another scope copies everything. The line count belongs to the copied text and includes a last
// line without LF, so "a\nb\nc" counts 3. A header counts only when it fills its whole line, apart
// from a CR before the LF.
TEST(HostFiles, TraceCopyCuts) {
  const std::string today = "2026-12-14";
  struct Case {
    const char* why;
    std::string trace, scope, expect;
    int lines;
  };
  const std::vector<Case> cases = {
      {"all, three lines without a final LF", "a\nb\nc", "all", "a\nb\nc", 3},
      {"all, empty", "", "all", "", 0},
      {"anything but exactly today is all", "a\n", "TODAY", "a\n", 1},
      {"today from the first of two headers",
       "==== 2026-12-13 ====\nold\n==== 2026-12-14 ====\nx\n==== 2026-12-14 ====\ny\n", "today",
       "==== 2026-12-14 ====\nx\n==== 2026-12-14 ====\ny\n", 4},
      {"header with CR before LF matches", "old\r\n==== 2026-12-14 ====\r\nx\r\n", "today",
       "==== 2026-12-14 ====\r\nx\r\n", 2},
      {"header as the last line without LF", "old\n==== 2026-12-14 ====", "today", "==== 2026-12-14 ====", 1},
      {"no header of today: nothing", "==== 2026-12-13 ====\nold\n", "today", "", 0},
      {"a header inside a line does not count", "x ==== 2026-12-14 ====\n", "today", "", 0},
  };
  for (const Case& c : cases) {
    // Starting at -1 shows that the count is written even when the result is empty and the
    // expected count is 0.
    int lines = -1;
    EXPECT_EQ(TraceCopyText(c.trace, c.scope, today, &lines), c.expect) << c.why;
    EXPECT_EQ(lines, c.lines) << c.why;
  }
}

TEST(HostFiles, TrayTexts) {
  EXPECT_EQ(TrayMbitText("Download line: ", 0), "Download line: \u2014 Mbit/s");
  EXPECT_EQ(TrayMbitText("Download line: ", -5), "Download line: \u2014 Mbit/s");
  EXPECT_EQ(TrayMbitText("Upload line: ", 12345), "Upload line: 12.3 Mbit/s");
  EXPECT_EQ(TrayRttText(0), "min RTT: \u2014 ms");
  EXPECT_EQ(TrayRttText(8.04), "min RTT: 8.0 ms");
}

// A null, empty or overlong name falls back to the default; 127 characters is the longest that is
// kept. In file names a space becomes a hyphen, while a slash and a leading dot become
// underscores. The later dots in "../../.bashrc" may stay, because without slashes they cannot
// lead to another folder.
TEST(HostFiles, AutostartNames) {
  EXPECT_EQ(AutostartValueName(nullptr), "Teqo Ledrix");
  EXPECT_EQ(AutostartValueName(""), "Teqo Ledrix");
  EXPECT_EQ(AutostartValueName(std::string(128, 'a').c_str()), "Teqo Ledrix");
  EXPECT_EQ(AutostartValueName(std::string(127, 'a').c_str()), std::string(127, 'a'));
  EXPECT_EQ(AutostartFileName("Teqo Ledrix"), "Teqo-Ledrix.desktop");
  EXPECT_EQ(AutostartFileName("../../.bashrc"), "_._.._.bashrc.desktop") << "never leaves the folder";
  EXPECT_EQ(AutostartFileName("a/b"), "a_b.desktop");
}

TEST(HostFiles, AutostartExecQuotingSurvivesOddPaths) {
  const std::string entry = AutostartEntryText("Teqo Ledrix", "/opt/my $dir/te\"qo%1/teqo_ledrix");
  // Two layers of escaping meet here. Inside the quoted argument the dollar sign and the quote
  // each need a backslash, and that backslash is doubled again because the desktop file unescapes
  // its string values first. A percent sign is doubled since a single one starts a field code.
  EXPECT_NE(entry.find("Exec=\"/opt/my \\\\$dir/te\\\\\"qo%%1/teqo_ledrix\"\n"), std::string::npos) << entry;
  EXPECT_TRUE(AutostartEntryStarts(entry, "/opt/my $dir/te\"qo%1/teqo_ledrix"));
  EXPECT_FALSE(AutostartEntryStarts(entry, "/opt/my $dir/other"));
  // The line break in the name becomes a space. Otherwise the rest of the name would stand as an
  // Exec line of its own.
  EXPECT_NE(AutostartEntryText("a\nExec=evil", "/x").find("Name=a Exec=evil\n"), std::string::npos);
}

// Each test gets a fresh folder in place of the user's autostart folder. The program at exe_ is
// not created, so the functions under test must work from the path text alone.
class Autostart : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_.file(name);
    EXPECT_TRUE(lineest::write_file_atomic(path, text));
    return path;
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) names.push_back(e.path().filename());
    // The order of a directory iterator is unspecified, so the names are sorted before they are
    // compared. Capitals sort ahead of small letters.
    std::sort(names.begin(), names.end());
    return names;
  }
  TempDir dir_;
  const std::string exe_ = "/home/u/bin/teqo_ledrix";
};

// Switching on again reports written, not unchanged. Switching off reports unchanged once there is
// no entry left to remove.
TEST_F(Autostart, OnTwiceLeavesOneEntryAndOffRemovesIt) {
  EXPECT_EQ(SetAutostartIn(dir_.path(), true, "Teqo Ledrix", exe_), AutostartOutcome::written);
  EXPECT_EQ(SetAutostartIn(dir_.path(), true, "Teqo Ledrix", exe_), AutostartOutcome::written);
  EXPECT_EQ(Entries(), std::vector<std::string>{"Teqo-Ledrix.desktop"});
  EXPECT_TRUE(AutostartEntryStarts(lineest::read_file(dir_.file("Teqo-Ledrix.desktop")), exe_));
  EXPECT_EQ(SetAutostartIn(dir_.path(), false, "Teqo Ledrix", exe_), AutostartOutcome::removed);
  EXPECT_TRUE(Entries().empty());
  EXPECT_EQ(SetAutostartIn(dir_.path(), false, "Teqo Ledrix", exe_), AutostartOutcome::unchanged);
}

// An entry counts as this program's by its Exec path, whatever its file name; letter case and
// extra arguments do not matter, so old.desktop goes. The text file names the same program but
// stays because it is not a .desktop file.
TEST_F(Autostart, StaleEntriesOfThisProgramGoOthersStay) {
  Write("old.desktop", "[Desktop Entry]\nExec=/HOME/U/BIN/TEQO_LEDRIX --no-probes\n");
  Write("other.desktop", "[Desktop Entry]\nExec=/usr/bin/other\n");
  Write("notes.txt", "Exec=/home/u/bin/teqo_ledrix\n");
  EXPECT_EQ(SetAutostartIn(dir_.path(), true, "Teqo Ledrix", exe_), AutostartOutcome::written);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"Teqo-Ledrix.desktop", "notes.txt", "other.desktop"}));
}

// The default entry starts the same program as the new one, yet it survives the clean-up that
// removes old.desktop in the test above. A run under a custom name must leave the normal autostart
// alone.
TEST_F(Autostart, CustomNameNeverTouchesTheDefaultEntry) {
  Write("Teqo-Ledrix.desktop", "[Desktop Entry]\nExec=\"/home/u/bin/teqo_ledrix\"\n");
  EXPECT_EQ(SetAutostartIn(dir_.path(), true, "Teqo Test", exe_), AutostartOutcome::written);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"Teqo-Ledrix.desktop", "Teqo-Test.desktop"}));
}

// Either mark counts as the user's choice. The call then changes nothing at all: the marked entry
// keeps its text, and old.desktop, which would otherwise be cleared as stale, is still there as
// the second file.
TEST_F(Autostart, AnEntryTheUserDisabledIsNeverReEnabled) {
  for (const char* mark : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    const std::string text = std::string("[Desktop Entry]\nExec=\"/home/u/bin/teqo_ledrix\"\n") + mark + "\n";
    const std::string path = Write("Teqo-Ledrix.desktop", text);
    Write("old.desktop", "[Desktop Entry]\nExec=/home/u/bin/teqo_ledrix\n");
    EXPECT_EQ(SetAutostartIn(dir_.path(), true, "Teqo Ledrix", exe_), AutostartOutcome::kept_disabled) << mark;
    EXPECT_EQ(lineest::read_file(path), text) << mark;
    EXPECT_EQ(Entries().size(), 2u) << mark;
  }
  // The disabled entry from the loop is still in the folder, so this also shows that an empty
  // program path is refused before that entry is looked at.
  EXPECT_EQ(SetAutostartIn(dir_.path(), true, "Teqo Ledrix", ""), AutostartOutcome::failed);
}

}  // namespace

TEST_F(Autostart, AnEnabledEntryOfAnotherProgramIsPointedAtThisOneOnly) {
  const std::string build = "/home/u/src/teqo/build/host/teqo_ledrix";
  // An entry written by a build-folder run now starts the installed program.
  const std::string path = Write("Teqo-Ledrix.desktop", AutostartEntryText("Teqo Ledrix", build));
  EXPECT_TRUE(RepointAutostartIn(dir_.path(), "Teqo Ledrix", exe_));
  EXPECT_TRUE(AutostartEntryStarts(lineest::read_file(path), exe_));
  EXPECT_FALSE(RepointAutostartIn(dir_.path(), "Teqo Ledrix", exe_)) << "already right: not rewritten";
  // Switched off by the user, or absent: left as it is.
  const std::string off = "[Desktop Entry]\nExec=" + build + "\nHidden=true\n";
  Write("Teqo-Ledrix.desktop", off);
  EXPECT_FALSE(RepointAutostartIn(dir_.path(), "Teqo Ledrix", exe_));
  EXPECT_EQ(lineest::read_file(path), off);
  // An absent entry is not created, so repointing cannot switch autostart on for a user who has it
  // off.
  std::filesystem::remove(path);
  EXPECT_FALSE(RepointAutostartIn(dir_.path(), "Teqo Ledrix", exe_));
  EXPECT_TRUE(Entries().empty());
}

// The second path wins only when it is not empty and the flag is true; in the other cases the
// first path is used.
TEST(HostFiles, StartEntryProgramPrefersTheInstalledOne) {
  EXPECT_EQ(StartEntryProgram("/src/build/host/teqo_ledrix", "/usr/local/bin/teqo_ledrix", true),
            "/usr/local/bin/teqo_ledrix");
  EXPECT_EQ(StartEntryProgram("/src/build/host/teqo_ledrix", "/usr/local/bin/teqo_ledrix", false),
            "/src/build/host/teqo_ledrix");
  EXPECT_EQ(StartEntryProgram("/opt/t/teqo_ledrix", "", true), "/opt/t/teqo_ledrix");
}

/*
 * Exercises TraceLog against real files in a temporary folder with a clock the tests set by hand.
 * A logged line gets a time stamp and goes to three places, the file trace.txt, an in-memory tail
 * and an optional sink, and the tests check that the last two still get it when the file cannot
 * take it. Other tests cover day headers, rotation, reading back, clearing and concurrent writers.
 * Files, links, FIFOs and folders are planted under the trace's name to provoke the failures.
 */
#include "lineest/core/trace_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "lineest/store/files.h"
#include "tests/support/temp_dir.h"

namespace lineest {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

// 2026-03-14 23:59:58 UTC; the tests run in UTC so local time is predictable.
constexpr std::int64_t kT0 = 1773532798;

// Member order matters: dir_ comes first because env_ and log_ take its path, and now_ precedes
// log_, whose clock reads it. The members are built before SetUp runs, so TZ is already UTC when
// tzset makes the C library read it.
class TraceLogTest : public ::testing::Test {
 protected:
  void SetUp() override { tzset(); }
  void TearDown() override { tzset(); }
  TempDir dir_;
  ScopedEnv tz_{"TZ", "UTC"};
  ScopedEnv env_{"TEQO_CONFIG_DIR", dir_.path().c_str()};
  // Atomic because log_ calls the clock from whichever thread is logging, and some tests log from
  // several.
  std::atomic<std::int64_t> now_{kT0};
  TraceLog log_{dir_.path(), [this] { return now_.load(); }};
  std::string file() const { return read_file(dir_.file("trace.txt")); }
};

TEST_F(TraceLogTest, LineFormatDayHeaderAndDayChange) {
  log_.log_day_header();
  log_.log("startup: hello");
  log_.log_day_header();  // same day: nothing
  // The clock starts two seconds before midnight, so three seconds more land on the next date.
  now_ += 3;              // 00:00:01 next day
  EXPECT_TRUE(log_.day_header_due());
  log_.log_day_header();
  log_.log("next");
  EXPECT_EQ(file(),
            "==== 2026-03-14 ====\n[23:59:58] startup: hello\n==== 2026-03-15 ====\n[00:00:01] next\n");
}

// The line feed and the carriage return each become a blank, so the text stays one line. Its
// "gateway id:" is then in the middle of that line and is not collected as a gateway line.
TEST_F(TraceLogTest, OutsideTextCannotForgeLines) {
  log_.log("router says\n[00:00:00] gateway id: fake\r");
  const auto lines = log_.read_trace(10);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[23:59:58] router says [00:00:00] gateway id: fake ");
  EXPECT_TRUE(log_.gateway_id_lines().empty());
}

TEST(SanitizeTraceText, ControlsAndLineSeparatorsBecomeOneBlank) {
  // Some literals are split because a hex escape takes in every hex digit after it: "\x7Fc" would
  // be read as one escape. A two- or three-byte separator becomes a single blank. C2 alone does
  // not decide: C2 85 is replaced, C2 A0 is kept, and a C2 with nothing after it stays.
  const std::pair<std::string, std::string> cases[] = {
      {"a\tb\x7F" "c", "a b c"},
      {"next\xC2\x85line", "next line"},              // NEL
      {"c1\xC2\x9B" "31m", "c1 31m"},                 // CSI
      {"ls\xE2\x80\xA8ps\xE2\x80\xA9", "ls ps "},  // U+2028, U+2029
      {"caf\xC3\xA9 \xC2\xA0\xE2\x80\x94 ok", "caf\xC3\xA9 \xC2\xA0\xE2\x80\x94 ok"},  // kept
      {"cut\xC2", "cut\xC2"},
  };
  for (const auto& [in, expect] : cases) EXPECT_EQ(sanitize_trace_text(in), expect) << in;
}

TEST_F(TraceLogTest, TailGatewayLinesBlocksAndSink) {
  std::vector<std::string> seen;
  log_.set_sink([&](const std::string& s) { seen.push_back(s); });
  for (int i = 0; i < 9; ++i) log_.log("line " + std::to_string(i));
  auto tail = log_.tail(8);
  ASSERT_EQ(tail.size(), 8u);
  EXPECT_EQ(tail.front(), "[23:59:58] line 1");
  // A block reaches the sink as one string with its body, but the tail keeps only its heading.
  // That makes ten sink calls: nine lines and one block.
  log_.log_block("deepcal report", "a\nb\n");
  EXPECT_EQ(log_.tail(1), std::vector<std::string>{"[23:59:58] deepcal report"});
  EXPECT_EQ(seen.back(), "[23:59:58] deepcal report\na\nb\n");
  EXPECT_EQ(seen.size(), 10u);
  EXPECT_EQ(log_.tail(3).size(), 3u);

  // Only the six newest gateway lines are held, without their time stamps, so r0 is pushed out.
  // The next two lines do not count: one has no colon, the other starts with a blank.
  for (int i = 0; i < 7; ++i) log_.log("gateway id: r" + std::to_string(i));
  log_.log("gateway id");
  log_.log(" gateway id: x");
  const auto gw = log_.gateway_id_lines();
  ASSERT_EQ(gw.size(), 6u);
  EXPECT_EQ(gw.front(), "gateway id: r1");
  EXPECT_EQ(gw.back(), "gateway id: r6");
  // The block leaves an empty line in the file when it ends with a line feed.
  EXPECT_NE(file().find("deepcal report\na\nb\n\n"), std::string::npos);
}

// Notes are gathered and written as one line, joined by a dash with two blanks on each side. An
// empty note adds no separator, and a second flush has nothing left to write.
TEST_F(TraceLogTest, NoteCollectsOneLine) {
  log_.note("a");
  log_.note("");
  log_.note("b");
  log_.flush_note();
  log_.flush_note();
  EXPECT_EQ(file(), "[23:59:58] a  \xE2\x80\x94  b\n");
}

TEST_F(TraceLogTest, RotationNamesNeverOverwrite) {
  const std::string path = dir_.file("trace.txt");
  // The temporary stream is closed at the end of the statement, so the full size is on disk before
  // the next log call looks at it.
  auto make_size = [&](std::int64_t bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(static_cast<std::size_t>(bytes), 'x');
  };
  // The size is compared before the line is written, and a file exactly at the limit is not
  // rotated, even though this line takes it over.
  make_size(TraceLog::kRotateAbove_bytes);
  log_.log("at the limit");
  EXPECT_FALSE(std::filesystem::exists(dir_.file("trace-2026-03-14.txt")));

  make_size(TraceLog::kRotateAbove_bytes + 1);
  log_.log("first");
  EXPECT_TRUE(std::filesystem::exists(dir_.file("trace-2026-03-14.txt")));
  EXPECT_EQ(file(), "[23:59:58] first\n");

  // The clock has not moved, so the plain date name is taken and the time is added to it: 23:59:58
  // gives _235958.
  make_size(TraceLog::kRotateAbove_bytes + 1);
  log_.log("second");
  EXPECT_TRUE(std::filesystem::exists(dir_.file("trace-2026-03-14_235958.txt")));
  EXPECT_EQ(std::filesystem::file_size(dir_.file("trace-2026-03-14.txt")),
            static_cast<std::uintmax_t>(TraceLog::kRotateAbove_bytes + 1));  // the first copy is untouched

  // A third rotation in the same second finds both names taken and keeps growing.
  make_size(TraceLog::kRotateAbove_bytes + 1);
  log_.log("third");
  EXPECT_GT(std::filesystem::file_size(path), static_cast<std::uintmax_t>(TraceLog::kRotateAbove_bytes));
}

TEST_F(TraceLogTest, OnlyTheNewestRotatedCopiesStay) {
  // Seven older copies and the one made by this rotation are eight. Five stay, so the copies of
  // the 1st to the 3rd go.
  for (int day = 1; day <= 7; ++day) {
    std::ofstream(dir_.file("trace-2026-03-0" + std::to_string(day) + ".txt")) << "old\n";
  }
  // Shares the "trace-" start but not the ".txt" end, so the clean-up has to leave it alone.
  std::ofstream(dir_.file("trace-notes.md")) << "not a copy\n";
  std::ofstream(dir_.file("trace.txt"), std::ios::binary | std::ios::trunc)
      << std::string(static_cast<std::size_t>(TraceLog::kRotateAbove_bytes + 1), 'x');
  log_.log("after the rotation");
  std::vector<std::string> copies;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("trace-") && name.ends_with(".txt")) copies.push_back(name);
  }
  // A directory is listed in no particular order, so the names are sorted before they are
  // compared.
  std::sort(copies.begin(), copies.end());
  EXPECT_EQ(copies, (std::vector<std::string>{"trace-2026-03-04.txt", "trace-2026-03-05.txt", "trace-2026-03-06.txt",
                                              "trace-2026-03-07.txt", "trace-2026-03-14.txt"}));
  EXPECT_TRUE(std::filesystem::exists(dir_.file("trace-notes.md")));
}

TEST_F(TraceLogTest, SymlinkInPlaceOfTheTraceIsNeverWrittenThrough) {
  const std::string victim = dir_.file("victim.txt");
  std::ofstream(victim) << "precious\n";
  std::filesystem::create_symlink(victim, dir_.file("trace.txt"));
  std::vector<std::string> seen;
  log_.set_sink([&](const std::string& line) { seen.push_back(line); });
  log_.log("hello");
  EXPECT_EQ(read_file(victim), "precious\n");
  // Two lines arrive: the logged one, then the report that the file could not be written.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "[23:59:58] hello") << "the line still reaches the sink";
}

// A FIFO planted as trace.txt: without a reader a writer's open would wait
// forever (the estimator thread and the program with it); with one, the lines
// would go to whoever reads it. Neither happens, and the lines still reach the
// tail and the sink.
TEST_F(TraceLogTest, AFifoInPlaceOfTheTraceNeverBlocksAndIsNeverWritten) {
  const std::string fifo = dir_.file("trace.txt");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::vector<std::string> seen;
  log_.set_sink([&](const std::string& line) { seen.push_back(line); });
  std::atomic<bool> done{false};
  // Logging runs in its own thread so that an open that blocks shows up as a failure here instead
  // of hanging the whole test run.
  std::thread writer([&] {
    log_.log_day_header();
    log_.log("no reader");
    done = true;
  });
  // Waits at most 500 times 10 ms, about five seconds.
  for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!done) {
    // Release the blocked writer (a reader lets its open return) so the test can end.
    const int release = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    writer.join();
    if (release >= 0) close(release);
    FAIL() << "a trace line waited for a reader of the FIFO";
  }
  // After the join the main thread may use seen, which the sink filled from the writer thread
  // without a lock.
  writer.join();
  // With O_NONBLOCK, opening a FIFO for reading returns at once even when nobody has it open for
  // writing.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  log_.log("with a reader");
  log_.log_block("block", "b");
  char buf[64];
  // With nothing in the FIFO, read gives 0 if no writer has it open, or -1 if one does; a positive
  // count would be trace text.
  EXPECT_LE(read(reader, buf, sizeof buf), 0) << "trace lines went into the FIFO";
  close(reader);
  seen.erase(std::remove_if(seen.begin(), seen.end(),
                            [](const std::string& l) { return l.find("] trace: ") != std::string::npos; }),
             seen.end());  // the one report that the file takes no lines
  // The day header logged first is missing from this list because headers are not passed to the
  // sink.
  EXPECT_EQ(seen, (std::vector<std::string>{"[23:59:58] no reader", "[23:59:58] with a reader", "[23:59:58] block\nb"}));
}

TEST_F(TraceLogTest, ReadTraceLimitsAndCrLf) {
  EXPECT_TRUE(log_.read_trace(10).empty());  // no file
  // Mixed endings: the carriage returns are stripped, the empty line counts as a line, and the
  // last one needs no line feed.
  std::ofstream(dir_.file("trace.txt"), std::ios::binary) << "a\r\nb\r\n\nc";
  EXPECT_EQ(log_.read_trace(10), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(log_.read_trace(2), (std::vector<std::string>{"", "c"}));
  EXPECT_TRUE(log_.read_trace(0).empty());
  std::string many;
  for (int i = 0; i < 1500; ++i) many += std::to_string(i) + "\n";
  std::ofstream(dir_.file("trace.txt"), std::ios::binary | std::ios::trunc) << many;
  // Asking for 5000 still gives at most 1000 lines, so of the 1500 written the first returned is
  // number 500.
  const auto lines = log_.read_trace(5000);
  ASSERT_EQ(lines.size(), 1000u);
  EXPECT_EQ(lines.front(), "500");
  EXPECT_EQ(lines.back(), "1499");
}

// What the setup screen reads: a trace.txt that is a link to /dev/zero, a FIFO
// or a folder reads as no lines at once (no endless read, no wait for a writer).
TEST_F(TraceLogTest, ATraceThatIsNoRegularFileReadsAsNoLines) {
  const std::string path = dir_.file("trace.txt");
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", path); }},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
      {"a folder", [&] { std::filesystem::create_directory(path); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // On a symbolic link this removes the link itself, so /dev/zero is not touched.
    std::filesystem::remove_all(path);
    c.plant();
    std::atomic<bool> done{false};
    // Starts non-empty so that an empty result can only have come from read_trace.
    std::vector<std::string> lines{"unread"};
    std::thread reader([&] {
      lines = log_.read_trace(1000);
      done = true;
    });
    for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!done) {
      const int release = open(path.c_str(), O_WRONLY | O_NONBLOCK);  // a waiting FIFO reader returns
      reader.join();
      if (release >= 0) close(release);
      // Records the failure without leaving the test, so the remaining kinds are still tried.
      ADD_FAILURE() << "reading the trace waited";
      continue;
    }
    reader.join();
    EXPECT_TRUE(lines.empty());
  }
}

// A trace far larger than any the program keeps (rotation is at 10 MiB) gives
// its last lines without reading it all; the line cut at the start of the read is dropped.
TEST_F(TraceLogTest, ALargeTraceGivesItsLastLines) {
  std::ofstream out(dir_.file("trace.txt"), std::ios::binary);
  const std::string filler(1000, 'f');
  // Writes twice the amount read from the end, in lines of 1001 bytes, so that the read has to
  // start inside the file.
  for (std::size_t written = 0; written < 2 * TraceLog::kReadTraceTail_bytes; written += filler.size() + 1)
    out << filler << '\n';
  for (int i = 0; i < 1200; ++i) out << "line " << i << '\n';
  // Closing flushes the stream; otherwise the last lines could still be in its buffer when the
  // trace is read.
  out.close();
  const auto lines = log_.read_trace(1000);
  ASSERT_EQ(lines.size(), 1000u);
  // 1200 short lines end the file, and the newest 1000 of them start at number 200.
  EXPECT_EQ(lines.front(), "line 200");
  EXPECT_EQ(lines.back(), "line 1199");
}

// Clearing empties the file but does not delete it, and drops the tail. The gateway lines survive.
// The day is forgotten as well, so the same date gets its header again at the top of the emptied
// file.
TEST_F(TraceLogTest, ClearTraceEmptiesFileTailAndDay) {
  log_.log_day_header();
  log_.log("x");
  log_.log("gateway id: keep");
  log_.clear_trace();
  EXPECT_TRUE(std::filesystem::exists(dir_.file("trace.txt")));
  EXPECT_EQ(file(), "");
  EXPECT_TRUE(log_.read_trace(10).empty());
  EXPECT_TRUE(log_.tail(8).empty());
  EXPECT_EQ(log_.gateway_id_lines().size(), 1u);
  EXPECT_TRUE(log_.day_header_due());
  log_.log_day_header();
  EXPECT_EQ(file(), "==== 2026-03-14 ====\n");
}

TEST_F(TraceLogTest, ConcurrentAppendsNeverTearLines) {
  constexpr int kThreads = 6;
  constexpr int kLinesEach = 400;
  const std::string payload(200, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing t while the threads
    // run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLinesEach; ++i) log_.log("t" + std::to_string(t) + " " + payload);
    });
  }
  for (auto& th : threads) th.join();
  std::ifstream in(dir_.file("trace.txt"), std::ios::binary);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    // Every thread number is a single digit, so each whole line has the same length, 14 + 200 =
    // 214. A torn or merged line would differ, and this holds only while kThreads is at most 10.
    ASSERT_EQ(line.size(), std::string("[23:59:58] t0 ").size() + payload.size()) << line;
  }
  // The 2400 lines come to about half a megabyte, well below the rotation size, so all of them are
  // in this one file.
  EXPECT_EQ(count, kThreads * kLinesEach);
}

TEST_F(TraceLogTest, UnwritableFileStillReachesTailAndSink) {
  // The folder does not exist, so every write to the file fails.
  TraceLog broken(dir_.file("missing/sub"), [this] { return now_.load(); });
  std::vector<std::string> seen;
  broken.set_sink([&](const std::string& line) { seen.push_back(line); });
  broken.log("still seen");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "[23:59:58] still seen");
  // The failure report goes into the tail just as it goes to the sink, after the line that caused
  // it.
  EXPECT_EQ(broken.tail(2), seen);
}

// A write that fails is said once for its cause (a folder, a symlink, a FIFO
// in the file's place), never through the file; a new cause is said again, and
// so is the same cause after a write landed. write_fault() holds it meanwhile.
TEST_F(TraceLogTest, AFailedWriteIsSaidOncePerCauseAndAgainAfterAWriteLanded) {
  const std::string path = dir_.file("trace.txt");
  std::vector<std::string> said;
  // Keeps only the reports about the trace itself, so that their number can be checked apart from
  // the ordinary lines.
  log_.set_sink([&](const std::string& line) {
    if (line.find("] trace: ") != std::string::npos) said.push_back(line);
  });
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string cause;
  };
  const Case cases[] = {
      {"folder", [&] { std::filesystem::create_directory(path); }, "a folder stands in its place"},
      {"symlink", [&] { std::filesystem::create_symlink(dir_.file("elsewhere.txt"), path); },
       "a symbolic link stands in its place"},
      {"FIFO", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    said.clear();
    std::filesystem::remove_all(path);
    c.plant();
    // Three writes fail for the same cause, a block among them, and only the first is reported.
    log_.log("one");
    log_.log_block("two", "block");
    log_.log("three");
    const std::string fault = "trace.txt could not be written (" + c.cause + ")";
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0], "[23:59:58] trace: " + fault + "; its lines are not kept until a write lands again");
    EXPECT_EQ(log_.write_fault(), fault);
    // The last four tail entries are "one", the report, "two" and "three", so the report is at
    // index 1.
    EXPECT_EQ(log_.tail(4)[1], said[0]) << "in the tail, after the line whose write failed";
    // With the obstacle gone the next line creates a regular file. That landed write clears the
    // fault, which lets the next case report afresh.
    std::filesystem::remove_all(path);
    log_.log("landed");
    EXPECT_EQ(log_.write_fault(), "");
    EXPECT_EQ(file(), "[23:59:58] landed\n") << "the report is never written to the file";
  }
  // The day header's write counts too.
  said.clear();
  std::filesystem::remove_all(path);
  std::filesystem::create_directory(path);
  // Moves one day on, so that a header is due and its write is tried against the folder.
  now_ += 86400;
  log_.log_day_header();
  EXPECT_EQ(said.size(), 1u);
}

}  // namespace
}  // namespace lineest

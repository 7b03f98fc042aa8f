// The program's JSON data files when something else lies in their place: read
// only as capped regular files, and what cannot be used is kept aside (never
// saved over), without blocking or reading without end.
#include "lineest/store/json_data_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "lineest/store/files.h"
#include "lineest/core/setup.h"
#include "lineest/store/line_store.h"
#include "tests/support/temp_dir.h"

namespace lineest {
namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// Binary mode keeps the bytes exact, and truncation leaves no tail of a longer earlier file. The
// stream closes on return, so the code under test sees the whole content.
void write_raw(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A file that cannot be opened gives an empty string, so a match with non-empty text also proves
// that the file exists.
std::string read_raw(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each case plants one unusable entry under the name settings.json, reads it with KeepAside::yes
// and checks three things: nothing is present, the note gives the reason, and the entry now lies
// under a name that starts with the old path and ".unreadable-".
TEST(JsonDataFile, UnusableFilesAreKeptAsideAndReadAsNone) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
    const char* note_has;
    bool regular;  // the kept-aside entry holds the same bytes
  };
  // 200000 bytes in all, below the cap of 262144, so the nesting limit has to refuse this text and
  // not the size limit.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The text above the cap is 300008 bytes: 300000 letters and 8 bytes of JSON around them. In the
  // UTF-8 case 0xE9 announces two continuation bytes, but a quote follows. The deep case captures
  // by reference, since it uses the string built above.
  const Case cases[] = {
      {"FIFO (would block an ordinary open)", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "not a regular file", false},
      {"symlink to /dev/zero (would read for ever)",
       [](const std::string& p) { fs::create_symlink("/dev/zero", p); }, "not a regular file", false},
      {"a folder", [](const std::string& p) { fs::create_directory(p); }, "not a regular file", false},
      {"above the cap", [](const std::string& p) { write_raw(p, "{\"a\":\"" + std::string(300000, 'x') + "\"}"); },
       "more than 262144 bytes", true},
      {"invalid UTF-8", [](const std::string& p) { write_raw(p, "{\"isp\":\"caf\xE9\"}"); }, "not a JSON text", true},
      {"not JSON", [](const std::string& p) { write_raw(p, "trigger_mbit=8\n"); }, "not a JSON text", true},
      {"an array", [](const std::string& p) { write_raw(p, "[1,2]"); }, "not a JSON object", true},
      {"nested 100000 deep", [&](const std::string& p) { write_raw(p, deep); }, "nested deeper than 64 levels",
       true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.file("settings.json");
    // An ASSERT inside a lambda leaves just the lambda, so after a failed mkfifo the loop body
    // goes on and the checks below report the case.
    c.plant(path);
    // Only regular entries are read back: an ordinary read of the FIFO would wait for a writer,
    // and one of /dev/zero would never end.
    const std::string before = c.regular ? read_raw(path) : std::string();
    const JsonDataFile f = read_json_data_file(path, "settings.json", kSettingsFileMax_bytes, KeepAside::yes);
    EXPECT_FALSE(f.present) << c.name;
    EXPECT_NE(f.note.find(std::string("settings.json: refused (") + c.note_has), std::string::npos)
        << c.name << ": " << f.note;
    ASSERT_FALSE(f.kept_aside.empty()) << c.name;
    EXPECT_NE(f.note.find("kept aside as " + f.kept_aside), std::string::npos) << c.name;
    // rfind with position 0 is a test for a prefix: it gives 0 only when the text starts with the
    // pattern.
    EXPECT_EQ(f.kept_aside.rfind(path + ".unreadable-", 0), 0u) << f.kept_aside;
    // symlink_status looks at the entry itself. A plain exists would follow the link and answer
    // for its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << c.name << ": the name is free for a fresh file";
    EXPECT_TRUE(fs::exists(fs::symlink_status(f.kept_aside))) << c.name;
    if (c.regular) EXPECT_EQ(read_raw(f.kept_aside), before) << c.name;
  }
}

// A missing or empty file counts as a first start: no note, and the empty file stays even with
// KeepAside::yes. With KeepAside::no a broken file is still refused and noted, but it keeps its
// name.
TEST(JsonDataFile, MissingAndEmptyFilesAreFreshOnesAndReadOnlyCallersKeepTheFile) {
  TempDir dir;
  const JsonDataFile missing = read_json_data_file(dir.file("none.json"), "none.json", 1024, KeepAside::yes);
  EXPECT_FALSE(missing.present);
  EXPECT_TRUE(missing.note.empty());
  write_raw(dir.file("empty.json"), "");
  const JsonDataFile empty = read_json_data_file(dir.file("empty.json"), "empty.json", 1024, KeepAside::yes);
  EXPECT_FALSE(empty.present);
  EXPECT_TRUE(empty.note.empty());
  EXPECT_TRUE(fs::exists(dir.file("empty.json")));

  write_raw(dir.file("r.json"), "[");
  const JsonDataFile kept = read_json_data_file(dir.file("r.json"), "r.json", 1024, KeepAside::no);
  EXPECT_EQ(kept.note, "r.json: refused (not a JSON text); read as no file");
  EXPECT_TRUE(fs::exists(dir.file("r.json")));
}

// Two refusals follow each other at once, so the name of the kept copy must differ even when
// hardly any time has passed between them.
TEST(JsonDataFile, SecondRefusalGetsItsOwnName) {
  TempDir dir;
  const std::string path = dir.file("window.json");
  write_raw(path, "first");
  const JsonDataFile a = read_json_data_file(path, "window.json", 1024, KeepAside::yes);
  // The first refusal freed the name, so this creates a new file and leaves the first kept copy
  // alone.
  write_raw(path, "second");
  const JsonDataFile b = read_json_data_file(path, "window.json", 1024, KeepAside::yes);
  ASSERT_FALSE(a.kept_aside.empty());
  ASSERT_FALSE(b.kept_aside.empty());
  EXPECT_NE(a.kept_aside, b.kept_aside);
  EXPECT_EQ(read_raw(a.kept_aside), "first");
  EXPECT_EQ(read_raw(b.kept_aside), "second");
}

// Eight refusals in a row leave five copies: "bad 0" to "bad 2" are dropped, "bad 3" to "bad 7"
// stay. The content tells the copies apart, as their names are not known here.
TEST(JsonDataFile, OnlyTheNewestRefusedCopiesStay) {
  TempDir dir;
  const std::string path = dir.file("window.json");
  for (int i = 0; i < 8; ++i) {
    write_raw(path, "bad " + std::to_string(i));
    ASSERT_FALSE(read_json_data_file(path, "window.json", 1024, KeepAside::yes).kept_aside.empty());
  }
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    if (e.path().filename().string().starts_with("window.json.unreadable-")) kept.push_back(read_raw(e.path()));
  }
  // A directory is listed in no fixed order. Sorting the texts works because the counter has one
  // digit.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"bad 3", "bad 4", "bad 5", "bad 6", "bad 7"}));
}

// Sends the store and the settings of each test into a fresh folder. dir_ must stay declared
// before env_, whose initializer reads its path; members are destroyed in reverse, so the variable
// goes before the folder.
class StoreFileTest : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedEnv env_{"TEQO_CONFIG_DIR", dir_.path().c_str()};
};

// One damaged byte makes the whole file unusable as JSON. The load must then start empty and move
// the file away, so that the save that follows cannot replace what was learned.
TEST_F(StoreFileTest, OneBadByteNeverCostsTheLearnedLines) {
  LineStore learned;
  learned.line_record("L").ttl = 3;
  learned.seat_record("aa|L").rx_committed = {1e6, 1, 3};
  learned.line_record("Qzq").ttl = 4;
  ASSERT_EQ(learned.save(), StoreSaveResult::written);
  std::string text = read_raw(line_store_path());
  const auto at = text.find("Qzq");
  ASSERT_NE(at, std::string::npos);
  // 0xC3 replaces the Q, and the z after it is no continuation byte, so the text is no longer
  // valid UTF-8.
  text[at] = static_cast<char>(0xC3);  // a lead byte without its continuation
  write_raw(line_store_path(), text);

  LineStore store = LineStore::load(line_store_path());
  EXPECT_TRUE(store.line.empty());
  EXPECT_NE(store.load_note().find("linespeed_fp.json: refused (not a JSON text); kept aside as "),
            std::string::npos)
      << store.load_note();
  // A new record is saved under the freed name, which shows that a refused file does not stop the
  // program from learning again.
  store.line_record("M").ttl = 2;
  ASSERT_EQ(store.save(), StoreSaveResult::written);

  // The damaged file, with every learned line, is still there beside the new one.
  std::string aside;
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    if (e.path().filename().string().rfind("linespeed_fp.json.unreadable-", 0) == 0) aside = e.path().string();
  }
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(read_raw(aside), text);
  EXPECT_EQ(LineStore::load(line_store_path()).line.count("M"), 1u);
}

// Out of descriptors for a moment (EMFILE; ENFILE, ENOMEM, EIO alike) says
// nothing about the file: the good store stays where it is, is not moved aside
// and is never saved over by the empty store this start has to use.
TEST_F(StoreFileTest, AStoreThatCannotBeOpenedNowStaysAndIsNeverOverwritten) {
  // The good store is on disk before the descriptors run out, and its bytes are remembered to
  // prove at the end that nothing touched them.
  LineStore good;
  good.select("nic", "gw");
  good.line_record("gw").rx_hwm = {5e6, 1700000000};
  ASSERT_EQ(good.save(), StoreSaveResult::written);
  const std::string before = read_raw(line_store_path());
  const std::string path = line_store_path();

  rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // dup gives the lowest free descriptor number. The limit is one above the highest number
  // allowed, so if 5 is free first, a limit of 5 leaves 0 to 4, which are all taken.
  const int lowest_free = dup(0);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  // Just the soft limit changes. The hard limit stays, so the process may raise the soft one again
  // without privileges.
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);  // every open now fails with EMFILE
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  LineStore store = LineStore::load(path);
  // Put back right after the load, because the checks below open files and list a folder
  // themselves.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  EXPECT_TRUE(store.unread());
  EXPECT_NE(store.load_note().find("left as it is (not now)"), std::string::npos) << store.load_note();
  EXPECT_EQ(store.load_note().find("kept aside"), std::string::npos) << store.load_note();
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    EXPECT_EQ(e.path().filename().string().find(".unreadable-"), std::string::npos) << e.path();
  }
  store.select("nic", "gw");
  // The store has a selected line by now, so the refusal comes from the unread file and not from
  // having nothing to write.
  EXPECT_EQ(store.save(), StoreSaveResult::refused_unread);
  EXPECT_EQ(read_raw(path), before) << "the good store is still the one on disk";
  EXPECT_TRUE(LineStore::load(path).line.count("gw")) << "and the next start reads it";
}

// A store or settings file whose members have types the program never writes
// there is kept aside as any other unusable file, instead of being read as
// empty and saved over: the store whole, settings.json without just those
// members (the rest is read and written back in its place).
TEST_F(StoreFileTest, WrongTypesAreRefusedAndKeptAside) {
  // One row gives the file to plant, how to load it and the start of the note expected. The
  // loaders return that note as text, so the store and the settings share one loop.
  struct Case {
    const char* name;
    std::string path;
    std::string text;
    std::function<std::string()> load;  // the load's trace sentence
    const char* note;
  };
  const auto store = [&] { return LineStore::load(line_store_path()).load_note(); };
  // The settings load still succeeds when a member is dropped, and the first note tells which. No
  // note gives an empty string, which fails the prefix check below.
  const auto settings = [&] {
    std::vector<std::string> notes;
    lineest::Setup s;
    EXPECT_TRUE(load_settings(s, &notes));
    return notes.empty() ? std::string() : notes.front();
  };
  // A single bad entry refuses the whole store: the good "gw" beside the number "L" does not save
  // it. The expected notes stop at "kept aside as " because a generated name follows.
  const Case cases[] = {
      {"store: a map that is a list", line_store_path(), R"({"schema":4,"nic":[],"line":{},"seat":{}})", store,
       "linespeed_fp.json: refused (\"nic\" is an array, not an object); kept aside as "},
      {"store: an entry that is a number", line_store_path(), R"({"schema":4,"line":{"gw":{"ttl":3},"L":7}})", store,
       "linespeed_fp.json: refused (\"line.L\" is a number, not an object); kept aside as "},
      {"store: a schema that is text", line_store_path(), R"({"schema":"4","line":{"gw":{"ttl":3}}})", store,
       "linespeed_fp.json: refused (\"schema\" is a string, not a number); kept aside as "},
      {"settings: a number as text", settings_path(), R"({"trigger_mbit":"12","hwm":true})", settings,
       "settings.json: dropped a member of the wrong type (\"trigger_mbit\" is a string, not a number); kept aside as "},
      {"settings: a switch as a number", settings_path(), R"({"trigger_mbit":12,"upnp":0})", settings,
       "settings.json: dropped a member of the wrong type (\"upnp\" is a number, not a boolean); kept aside as "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_raw(c.path, c.text);
    const std::string note = c.load();
    EXPECT_EQ(note.rfind(c.note, 0), 0u) << note;
    std::string aside;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(fs::path(c.path).filename().string() + ".unreadable-")) aside = e.path().string();
    }
    ASSERT_FALSE(aside.empty());
    EXPECT_EQ(read_raw(aside), c.text) << "the refused file is kept as it was";
    // A refused store leaves its name empty until the next save, while settings.json is written
    // again during the load.
    EXPECT_EQ(fs::exists(c.path), c.path == settings_path()) << "settings.json holds the members kept";
    // Cases share the same paths, so a copy left here could be taken for the next case's.
    fs::remove(aside);
    fs::remove(c.path);
  }
  // What the writers write, null for a number that was not finite, still reads.
  write_raw(settings_path(), R"({"trigger_mbit":null,"hwm":true,"line_isp":"Net"})");
  lineest::Setup s;
  EXPECT_TRUE(load_settings(s));
  EXPECT_TRUE(s.hwm);
}

TEST_F(StoreFileTest, HugeStoreIsRefusedWithoutReadingIt) {
  // 100 MB, sparse: costs no disk, and a reader that tried would take seconds.
  const std::string path = line_store_path();
  {
    std::ofstream out(path);
  }
  // 104857600 bytes against a cap of 4194304, so the size alone must decide.
  fs::resize_file(path, 100u << 20);
  const LineStore store = LineStore::load(path);
  EXPECT_TRUE(store.line.empty());
  EXPECT_NE(store.load_note().find("refused (more than 4194304 bytes)"), std::string::npos) << store.load_note();
}

// The FIFO is moved aside without being opened for an ordinary read, the defaults apply, and the
// save that follows puts a regular file under the freed name.
TEST_F(StoreFileTest, SettingsInAFifoDoNotBlockStartUp) {
  ASSERT_EQ(mkfifo(settings_path().c_str(), 0600), 0);
  std::vector<std::string> notes;
  Config c;
  const lineest::Setup s = layered_setup(c, &notes);  // would wait for a writer for ever
  EXPECT_EQ(s.trigger_mbit, lineest::Setup{}.trigger_mbit);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].rfind("settings.json: refused (not a regular file); kept aside as ", 0), 0u) << notes[0];
  EXPECT_TRUE(save_settings(s));
  EXPECT_EQ(fs::status(settings_path()).type(), fs::file_type::regular);
}

// A link waits under the temporary name that a save uses. The save must replace the link and not
// follow it: the target keeps its text, no temporary entry remains, and settings.json holds the
// full text.
TEST_F(StoreFileTest, PlantedTempSymlinkIsNotWrittenThrough) {
  const std::string victim = dir_.file("victim");
  write_raw(victim, "keep me");
  fs::create_symlink(victim, settings_path() + ".tmp");
  ASSERT_TRUE(save_settings(lineest::Setup{}));
  EXPECT_EQ(read_raw(victim), "keep me");
  EXPECT_FALSE(fs::exists(fs::symlink_status(settings_path() + ".tmp")));
  EXPECT_EQ(read_raw(settings_path()), settings_text(lineest::Setup{}));
}

TEST_F(StoreFileTest, FloodHostOutsideTheDocumentationRangesIsRefusedFromEverySource) {
  write_raw(settings_path(), R"({"flood_host": "10.0.0.1", "trigger_mbit": 12})");
  std::vector<std::string> notes;
  // No flag is given here, so the address can come from the file alone. It is refused on its own,
  // and trigger_mbit from the same file still counts.
  lineest::Setup s = layered_setup(Config{}, &notes);
  EXPECT_EQ(s.flood_host, kDefaultFloodHost);
  EXPECT_EQ(s.trigger_mbit, 12);  // the rest of the file is read
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0],
            "flood target \"10.0.0.1\" from settings.json refused: only an IPv4 address in 192.0.2.0/24, "
            "198.51.100.0/24 or 203.0.113.0/24 is flooded");

  Config c;
  c.flood_host = "8.8.8.8";
  c.flood_host_given = true;
  notes.clear();
  s = layered_setup(c, &notes);
  EXPECT_EQ(s.flood_host, kDefaultFloodHost);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_NE(notes[1].find("\"8.8.8.8\" from --flood-host refused"), std::string::npos);

  write_raw(settings_path(), R"({"flood_host": "198.51.100.7"})");
  c.flood_host = "203.0.113.9";
  notes.clear();
  // With two valid addresses the flag wins over the file. Without the flag, in the last call, the
  // file's address is used.
  EXPECT_EQ(layered_setup(c, &notes).flood_host, "203.0.113.9");
  EXPECT_TRUE(notes.empty());
  EXPECT_EQ(layered_setup(Config{}, &notes).flood_host, "198.51.100.7");
}

}  // namespace
}  // namespace lineest

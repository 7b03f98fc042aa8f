// window.json: reading current and older layouts, writing, the upload consent.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/core/window_json.h"
#include "lineest/store/consent_record.h"
#include "lineest/store/files.h"
#include "tests/support/temp_dir.h"

namespace {

using nlohmann::json;

// The layout is chosen by whether prefs is an object. If it is not, x, y, w and h are read from
// the top level and serve both groups. A placement below the minimum keeps its numbers and is only
// marked invalid, whereas one with a member of the wrong type is left at zeros. The group name is
// matched with its case, so "Panel" does not count.
TEST(WindowJson, ReadTable) {
  struct Case {
    const char* why;
    const char* text;
    bool graphs_valid, panel_valid;
    int graphs_x, graphs_w;
    const char* group;
    json prefs;
  };
  const std::vector<Case> cases = {
      {"current layout", R"({"graphs":{"x":10,"y":20,"w":380,"h":230},"group":"panel","panel":null,"prefs":{"theme":"dark"}})",
       true, false, 10, 380, "panel", json{{"theme", "dark"}}},
      {"older layout: one placement for both groups",
       R"({"x":100,"y":50,"w":300,"h":200})", true, true, 100, 300, "graphs", json::object()},
      {"prefs not an object: read as the older layout",
       R"({"prefs":"x","x":5,"y":6,"w":300,"h":100})", true, true, 5, 300, "graphs", json::object()},
      {"placement below the minimum width is invalid",
       R"({"graphs":{"x":0,"y":0,"w":239,"h":44},"prefs":{}})", false, false, 0, 239, "graphs", json::object()},
      {"a size given as a string is invalid",
       R"({"graphs":{"x":0,"y":0,"w":"300","h":100},"prefs":{}})", false, false, 0, 0, "graphs", json::object()},
      {"fractional numbers round halves away from zero",
       R"({"graphs":{"x":-2.5,"y":0,"w":300.5,"h":100},"prefs":{}})", true, false, -3, 301, "graphs", json::object()},
      {"unknown group keeps graphs", R"({"group":"Panel","prefs":{}})", false, false, 0, 0, "graphs",
       json::object()},
      {"not JSON: defaults", "{nope", false, false, 0, 0, "graphs", json::object()},
      {"an array: defaults", "[1,2]", false, false, 0, 0, "graphs", json::object()},
  };
  for (const Case& c : cases) {
    // A fresh state for each case, because the parser leaves the defaults in place for what it
    // cannot read and values of an earlier case would show through.
    WindowJsonState s;
    ParseWindowJson(c.text, s);
    EXPECT_EQ(s.graphs.valid, c.graphs_valid) << c.why;
    EXPECT_EQ(s.panel.valid, c.panel_valid) << c.why;
    EXPECT_EQ(s.graphs.x, c.graphs_x) << c.why;
    EXPECT_EQ(s.graphs.w, c.graphs_w) << c.why;
    EXPECT_EQ(s.group, c.group) << c.why;
    EXPECT_EQ(s.prefs, c.prefs) << c.why;
  }
}

TEST(WindowJson, WriteFormatAndRoundTrip) {
  WindowJsonState empty;
  // The exact text is part of the contract: no spaces, keys in alphabetical order as the JSON
  // library's default object keeps them, a null for each invalid placement and one LF at the end.
  EXPECT_EQ(SerializeWindowJson(empty), "{\"graphs\":null,\"group\":\"graphs\",\"panel\":null,\"prefs\":{}}\n");

  WindowJsonState s;
  s.prefs = json::parse(R"({"theme":"light","consent":{"licenseAccepted":true,"version":1},"note":"café"})");
  s.graphs = {1500, 800, 380, 230, true};
  s.panel = {10, 10, 239, 470, false};  // invalid: written back as null
  s.group = "panel";
  const std::string text = SerializeWindowJson(s);
  EXPECT_EQ(text,
            "{\"graphs\":{\"h\":230,\"w\":380,\"x\":1500,\"y\":800},\"group\":\"panel\",\"panel\":null,"
            "\"prefs\":{\"consent\":{\"licenseAccepted\":true,\"version\":1},\"note\":\"café\","
            "\"theme\":\"light\"}}\n");
  WindowJsonState back;
  ParseWindowJson(text, back);
  // The preferences come back whole, including a key the host has no use for and text outside
  // ASCII.
  EXPECT_EQ(back.prefs, s.prefs);
  EXPECT_EQ(back.graphs.x, 1500);
  EXPECT_TRUE(back.graphs.valid);
  EXPECT_FALSE(back.panel.valid);
  EXPECT_EQ(back.group, "panel");

  // Invalid UTF-8 in a preference does not stop the write.
  WindowJsonState bad;
  // The byte 0xFF cannot occur in UTF-8, and the JSON library throws on it by default when
  // writing. The expected bytes EF BF BD are the replacement character U+FFFD, so one bad
  // preference does not cost the user the whole file.
  bad.prefs = json{{"t", std::string("a\xff")}};
  EXPECT_NE(SerializeWindowJson(bad).find("\"t\":\"a\xEF\xBF\xBD\""), std::string::npos);
}

TEST(WindowJson, FileSaveIsAtomicAndLoadKeepsDefaults) {
  lineest::testing_support::TempDir dir;
  const std::string path = dir.file("window.json");
  WindowJsonState s;
  // A missing file is the normal first start and must leave the defaults as they are.
  LoadWindowJsonFile(path, s);  // missing file
  EXPECT_EQ(s.group, "graphs");
  s.graphs = {1, 2, 300, 100, true};
  ASSERT_TRUE(SaveWindowJsonFile(path, s));
  // The temporary name next to the target must be gone after a successful save.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  WindowJsonState back;
  LoadWindowJsonFile(path, back);
  EXPECT_TRUE(back.graphs.valid);
  EXPECT_EQ(back.graphs.y, 2);
  // An empty path and a folder that does not exist are both reported as failure; the save does not
  // create the folder.
  EXPECT_FALSE(SaveWindowJsonFile("", s));
  EXPECT_FALSE(SaveWindowJsonFile(dir.file("missing/window.json"), s));
}

TEST(WindowJson, DeeplyNestedFileIsKeptAsideNotCopied) {
  // 100000 levels under "prefs": a copy of that tree overflowed the stack at start.
  const std::string deep =
      "{\"prefs\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"group\":\"panel\"}";
  WindowJsonState parsed;
  ParseWindowJson(deep, parsed);
  EXPECT_EQ(parsed.prefs, json::object());
  // The group stands after the nested part and is well formed, but it is not taken: a document
  // that is too deep is refused as a whole.
  EXPECT_EQ(parsed.group, "graphs");

  lineest::testing_support::TempDir dir;
  const std::string path = dir.file("window.json");
  {
    // The inner block closes the stream, so the whole text is on disk before the file is loaded.
    std::ofstream out(path);
    out << deep;
  }
  WindowJsonState s;
  const std::string note = LoadWindowJsonFile(path, s);
  // Only the start of the sentence is compared, because the end of the kept file's name is not
  // fixed.
  EXPECT_EQ(note.rfind("window.json: refused (nested deeper than 64 levels); kept aside as " + path + ".unreadable-", 0),
            0u)
      << note;
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(LoadWindowJsonFile(path, s), "");  // the next start finds no file and says nothing
}

// Gives the bytes as they are, without parsing, and an empty string when the file cannot be
// opened.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A member of a type the program never writes costs that member alone: the rest
// (the consent first) is read and written back in the file's place, the file as
// it was is kept aside, and the trace sentence names what went and what stayed.
TEST(WindowJson, MembersOfTheWrongTypeAreDroppedTheRestKeptTheFileKeptAsideAndSaid) {
  struct Case {
    const char* text;
    const char* dropped;  // the sentence's start after "window.json: "; empty: read as it stands
    const char* keeping;  // its end, after where the file went
    bool accepted;        // the terms stay accepted, for the host and for the estimator
    const char* group;
    bool graphs_valid;
  };
  // The dropped part gives each member by its path with the type found and the type wanted. The
  // keeping part lists what is left, with the consent first. A placement that loses one member is
  // not listed as kept, as "panel.w" shows. When licenseAccepted itself is dropped the consent
  // record stays but no longer counts as accepted. A null counts as absent and not as a wrong
  // type.
  const std::vector<Case> cases = {
      {R"({"prefs":{"consent":{"licenseAccepted":true,"build":2112,"version":1}},"group":7})",
       R"(dropped a member of the wrong type ("group" is a number, not a string))", "keeping prefs.consent, prefs",
       true, "graphs", false},
      {R"({"prefs":{"consent":{"licenseAccepted":true,"build":2112},"theme":"dark"},"graphs":[1,2,3,4],"panel":{"x":0,"y":0,"w":"300","h":100}})",
       R"(dropped 2 members of the wrong type ("graphs" is an array, not an object; "panel.w" is a string, not a number))",
       "keeping prefs.consent, prefs", true, "graphs", false},
      {R"({"prefs":{"consent":{"licenseAccepted":true,"build":2112,"telemetry":"yes"}},"graphs":{"x":1,"y":2,"w":380,"h":230},"group":"panel"})",
       R"(dropped a member of the wrong type ("prefs.consent.telemetry" is a string, not a boolean))",
       "keeping prefs.consent, prefs, graphs, group", true, "panel", true},
      {R"({"prefs":"x","group":"panel"})", R"(dropped a member of the wrong type ("prefs" is a string, not an object))",
       "keeping group", false, "panel", false},
      {R"({"prefs":{"consent":true,"theme":"dark"}})",
       R"(dropped a member of the wrong type ("prefs.consent" is a boolean, not an object))", "keeping prefs", false,
       "graphs", false},
      {R"({"prefs":{"consent":{"licenseAccepted":"yes","build":2112}}})",
       R"(dropped a member of the wrong type ("prefs.consent.licenseAccepted" is a string, not a boolean))",
       "keeping prefs.consent, prefs", false, "graphs", false},
      {R"({"x":"5","y":6,"w":300,"h":100})", R"(dropped a member of the wrong type ("x" is a string, not a number))",
       "keeping none of its members", false, "graphs", false},
      // What the program writes, nulls and the older layout are read as they stand.
      {R"({"graphs":null,"group":"panel","panel":{"h":230,"w":380,"x":1,"y":2},"prefs":{"consent":{"licenseAccepted":true,"build":2112,"version":1},"theme":"dark"}})",
       "", "", true, "panel", false},
      {R"({"x":100,"y":50,"w":300,"h":100})", "", "", false, "graphs", true},
      {R"({"prefs":null,"group":null})", "", "", false, "graphs", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    lineest::testing_support::TempDir dir;
    const std::string path = dir.file("window.json");
    {
      std::ofstream out(path);
      out << c.text;
    }
    WindowJsonState s;
    const std::string note = LoadWindowJsonFile(path, s);
    // The check expects the shape of the whole file, so the preferences are wrapped again under
    // their key.
    EXPECT_EQ(lineest::terms_accepted_in(json{{"prefs", s.prefs}}), c.accepted);
    EXPECT_EQ(s.group, c.group);
    EXPECT_EQ(s.graphs.valid, c.graphs_valid);
    if (*c.dropped == '\0') {
      EXPECT_EQ(note, "");
      // A file without a wrong type must not be rewritten on load, not even into the order of keys
      // that the program itself would write.
      EXPECT_EQ(ReadAll(path), c.text);
      continue;
    }
    // The name of the kept file ends in a part the test does not know. The sentence is therefore
    // checked up to that part, and its end is checked separately below.
    const std::string said = std::string("window.json: ") + c.dropped + "; kept aside as " + path + ".unreadable-";
    EXPECT_EQ(note.rfind(said, 0), 0u) << note;
    EXPECT_TRUE(note.ends_with(std::string("; ") + c.keeping)) << note;
    // Exactly one copy may exist, holding the original bytes. The repaired file has lost the
    // dropped member, so this copy is the only place where it can still be found.
    int kept = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      if (entry.path().filename().string().rfind("window.json.unreadable-", 0) != 0) continue;
      EXPECT_EQ(ReadAll(entry.path()), c.text) << "the file as it was";
      ++kept;
    }
    EXPECT_EQ(kept, 1);
    // The rest is back in the file's place: the estimator reads the same consent,
    // and the next start the same state, without a word.
    EXPECT_EQ(lineest::terms_accepted_at(path), c.accepted);
    WindowJsonState again;
    // The first load already wrote the repaired file, so a second load has nothing to drop.
    // Comparing the serialized states covers the preferences, the group and both placements at
    // once.
    EXPECT_EQ(LoadWindowJsonFile(path, again), "");
    EXPECT_EQ(SerializeWindowJson(again), SerializeWindowJson(s));
  }
}

// Both licenseAccepted and dumpUpload must be the boolean true. The string "yes" does not count,
// consent to telemetry does not stand in for the upload, and a record or preferences of another
// type mean no.
TEST(WindowJson, UploadConsent) {
  struct Case { const char* prefs; bool allowed; };
  const std::vector<Case> cases = {
      {R"({"consent":{"licenseAccepted":true,"dumpUpload":true}})", true},
      {R"({"consent":{"licenseAccepted":true,"dumpUpload":false,"telemetry":true}})", false},
      {R"({"consent":{"licenseAccepted":false,"dumpUpload":true}})", false},
      {R"({"consent":{"licenseAccepted":"yes","dumpUpload":true}})", false},
      {R"({"consent":[true]})", false},
      {R"({})", false},
      {R"("consent")", false},
  };
  for (const Case& c : cases) EXPECT_EQ(UsageUploadAllowed(json::parse(c.prefs)), c.allowed) << c.prefs;
}

TEST(WindowJson, ConsentAskedAgainForAnotherBuild) {
  // The first case is built from the program's own build number so that it holds for each build.
  // The second relies on that number not being 2000.
  const std::string current = std::to_string(kBuildNumber);
  struct Case {
    const char* why;
    std::string prefs;
    bool changed;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"this build's acceptance stands",
       R"({"consent":{"licenseAccepted":true,"dumpUpload":true,"build":)" + current + R"(,"version":1}})", false, ""},
      {"another build asks again; the other members stay",
       R"({"consent":{"licenseAccepted":true,"dumpUpload":true,"telemetry":true,"build":2000,"version":1}})", true,
       R"({"consent":{"licenseAccepted":false,"dumpUpload":true,"telemetry":true,"build":2000,"version":1}})"},
      {"no build recorded asks again", R"({"consent":{"licenseAccepted":true,"version":1}})", true,
       R"({"consent":{"licenseAccepted":false,"version":1}})"},
      {"a build of the wrong type asks again", R"({"consent":{"licenseAccepted":true,"build":"2112"}})", true,
       R"({"consent":{"licenseAccepted":false,"build":"2112"}})"},
      {"nothing accepted: nothing to do", R"({"consent":{"licenseAccepted":false,"build":2000}})", false, ""},
      {"no consent record", R"({"theme":"dark"})", false, ""},
      {"consent not an object", R"({"consent":true})", false, ""},
      {"prefs not an object", R"("x")", false, ""},
  };
  for (const auto& c : cases) {
    json prefs = json::parse(c.prefs);
    const json before = prefs;
    // The call edits the preferences in place and returns whether it did. It only sets
    // licenseAccepted to false: the recorded build and the other choices stay, so the user is
    // asked again without losing them. When it returns false, the preferences must equal the copy
    // taken before.
    EXPECT_EQ(RequireConsentForThisBuild(prefs), c.changed) << c.why;
    EXPECT_EQ(prefs, c.changed ? json::parse(c.after) : before) << c.why;
  }
}

}  // namespace

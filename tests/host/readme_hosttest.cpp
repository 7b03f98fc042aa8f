// The README against the program and the scripts: it carries the table of what
// the program sends word for word, and its install list is what
// scripts/run.sh asks for (scripts/deps.sh --program).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "host/core/command_line.h"
#include "lineest/sched/background_cal.h"

namespace {

std::string ReadSourceFile(const std::string& name) {
  std::ifstream in(std::string(TEQO_SOURCE_DIR) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The words of a text from `from` to the first line that does not end with a
// backslash (the first word of the first line, the command, left out).
std::set<std::string> WordsOfCommand(const std::string& text, const std::string& from) {
  std::set<std::string> words;
  const std::size_t at = text.find(from);
  if (at == std::string::npos) return words;
  std::istringstream lines(text.substr(at + from.size()));
  std::string line;
  while (std::getline(lines, line)) {
    const bool more = !line.empty() && line.back() == '\\';
    std::istringstream w(more ? line.substr(0, line.size() - 1) : line);
    for (std::string word; w >> word;) words.insert(word);
    if (!more) break;
  }
  return words;
}

// The names of a bash array: NAME=( ... ), comments left out.
std::set<std::string> BashArray(const std::string& text, const std::string& name) {
  std::set<std::string> words;
  const std::size_t at = text.find(name + "=(");
  if (at == std::string::npos) return words;
  const std::size_t end = text.find("\n)", at);
  std::istringstream lines(text.substr(at + name.size() + 2, end - at - name.size() - 2));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream w(line.substr(0, line.find('#')));
    for (std::string word; w >> word;) words.insert(word);
  }
  return words;
}

TEST(Readme, CarriesTheSendersTableWordForWord) {
  const std::string readme = ReadSourceFile("README.md");
  ASSERT_FALSE(readme.empty()) << "README.md not found";
  const std::string table = SendersTable();
  EXPECT_NE(readme.find(table), std::string::npos)
      << "README.md must carry the table of ui/senders.js as it stands (scripts/sync_senders_table.py copies it)";
  // Every row names its cost in each of the five line columns.
  std::istringstream lines(table);
  std::string line;
  int rows = 0;
  while (std::getline(lines, line) && !line.empty()) {
    if (line.rfind("|--", 0) == 0) continue;
    EXPECT_EQ(std::count(line.begin(), line.end(), '|'), 8) << line;
    ++rows;
  }
  EXPECT_GE(rows, 9) << "a header and a row per sender";
}

// The table's When column gives background calibration's most tries a day as
// the scheduler bounds them (each stage's tries before its stop).
TEST(Readme, SendersTableGivesBackgroundCalibrationsMostTriesADay) {
  std::istringstream lines(SendersTable());
  std::string row;
  while (std::getline(lines, row) && row.rfind("| Background calibration", 0) != 0) {
  }
  ASSERT_FALSE(row.empty()) << "no background calibration row";
  EXPECT_NE(row.find("; " + std::to_string(lineest::kBackgroundMaxTriesPerDay) + " tries a day"), std::string::npos) << row;
}

TEST(Readme, ItsInstallListIsWhatTheProgramAloneNeeds) {
  const std::set<std::string> readme = WordsOfCommand(ReadSourceFile("README.md"), "sudo apt install ");
  const std::set<std::string> program = BashArray(ReadSourceFile("scripts/deps.sh"), "PROGRAM_PACKAGES");
  ASSERT_GT(program.size(), 10u);
  EXPECT_EQ(readme, program) << "the README's install list and scripts/deps.sh --program differ";
}

}  // namespace

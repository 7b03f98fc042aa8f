// Every input that ever crashed a fuzz target (regressions/<target>/) and every
// seed of its corpus, replayed through the same target function. A failure is a
// crash, a sanitizer report (in the sanitizer build) or a time-out of this test.
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_targets.h"

namespace teqo_fuzz {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> files_under(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (e.is_regular_file() && e.path().filename() != "README.md") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The fixture files seeds.txt names for the target.
std::vector<fs::path> fixture_seeds(const fs::path& source_root, const std::string& target) {
  std::vector<fs::path> out;
  std::ifstream list(source_root / "tests" / "fuzz" / "seeds.txt");
  std::string line;
  while (std::getline(list, line)) {
    std::istringstream fields(line);
    std::string name, folder, pattern = "*";
    if (!(fields >> name >> folder) || name != target) continue;
    fields >> pattern;
    for (const fs::path& file : files_under(source_root / folder)) {
      if (file.parent_path() == source_root / folder &&
          fnmatch(pattern.c_str(), file.filename().c_str(), 0) == 0) {
        out.push_back(file);
      }
    }
  }
  return out;
}

std::string bytes_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// Test names and failure messages show the target's name.
void PrintTo(const FuzzTarget& target, std::ostream* out) { *out << target.name; }

namespace {

class FuzzReplay : public ::testing::TestWithParam<FuzzTarget> {};

TEST_P(FuzzReplay, RegressionsAndSeedsRunClean) {
  const FuzzTarget target = GetParam();
  const fs::path source_root(TEQO_SOURCE_DIR);
  const fs::path root = source_root / "tests" / "fuzz";
  std::vector<fs::path> inputs = files_under(root / "regressions" / target.name);
  for (const auto& more : {files_under(root / "seeds" / target.name), fixture_seeds(source_root, target.name)}) {
    inputs.insert(inputs.end(), more.begin(), more.end());
  }
  ASSERT_FALSE(inputs.empty()) << "no seeds for " << target.name;
  // The empty input and a lone byte are where length checks go wrong first.
  EXPECT_EQ(target.fn(nullptr, 0), 0);
  const std::uint8_t zero = 0;
  EXPECT_EQ(target.fn(&zero, 1), 0);
  for (const fs::path& file : inputs) {
    SCOPED_TRACE(file.string());
    const std::string bytes = bytes_of(file);
    EXPECT_EQ(target.fn(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(kFuzzTargets),
                         [](const ::testing::TestParamInfo<FuzzTarget>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace teqo_fuzz

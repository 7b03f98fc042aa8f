/*
 * Pins down how line labels are cleaned: normalize_line_labels takes a whole LineLabels and
 * returns one in which unusable words, speeds and months are emptied or zeroed, and
 * line_labels_json writes out only what survives that cleaning. Labels are plain values, so the
 * tests share no state.
 */
#include "lineest/core/line_labels.h"

#include <gtest/gtest.h>

#include <cmath>

namespace lineest {
namespace {

TEST(LineLabels, IspCleaning) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  std::string umlauts;
  for (int i = 0; i < 100; ++i) umlauts += "\xC3\xA4";
  std::string expected_umlauts;
  // The limit counts bytes, not characters: 100 two-byte characters are 200 bytes, and the 40 that
  // stay are 80.
  for (int i = 0; i < 40; ++i) expected_umlauts += "\xC3\xA4";
  const Case cases[] = {
      {"control byte removed before trimming", " My ISP\t ", "My ISP"},
      {"cut on a character boundary", umlauts, expected_umlauts},
      {"invalid UTF-8 keeps ASCII only", "Net\xFF" "\xC3\xA4" "Co", "NetCo"},
      {"line feed cannot survive", "a\nb\r", "ab"},
      {"cut lands on a blank and is trimmed", std::string(79, 'x') + "  y", std::string(79, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineLabels l;
    l.isp = c.in;
    EXPECT_EQ(normalize_line_labels(l).isp, c.out);
  }
}

TEST(LineLabels, WordsSpeedsAndMonth) {
  // A speed out of range becomes 0 and is not cut to the nearest limit.
  LineLabels l{"", "Fiber", 250000, -5, "router", "2024-13"};
  LineLabels n = normalize_line_labels(l);
  EXPECT_EQ(n.tech, "");
  EXPECT_EQ(n.down_mbit, 0);
  EXPECT_EQ(n.up_mbit, 0);
  EXPECT_EQ(n.src, "router");
  EXPECT_EQ(n.date, "");
  l.tech = "fiber";
  l.up_mbit = NAN;
  l.date = "2024-02";
  n = normalize_line_labels(l);
  EXPECT_EQ(n.tech, "fiber");
  EXPECT_EQ(n.up_mbit, 0);
  EXPECT_EQ(n.date, "2024-02");
  EXPECT_FALSE(is_label_month("1989-05"));
  EXPECT_TRUE(is_label_month("2100-12"));
  EXPECT_FALSE(is_label_month("2024-2"));
}

TEST(LineLabels, JsonHasOnlySetKeysAndIsNullWhenEmpty) {
  // No field here survives cleaning, and the result is then null, not an empty object.
  EXPECT_TRUE(line_labels_json(LineLabels{"  ", "FIBER", 0, NAN, "x", "1989-05"}).is_null());
  const auto j = line_labels_json(LineLabels{"ISP", "dsl", 100, 0, "", "2024-02"});
  EXPECT_EQ(j, nlohmann::json::parse(R"({"isp":"ISP","tech":"dsl","down_mbit":100.0,"date":"2024-02"})"));
}

}  // namespace
}  // namespace lineest

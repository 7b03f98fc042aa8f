// The guarded JSON reader: limits are enforced before a tree exists, so a
// hostile text is refused quickly and never reaches a recursive routine.
#include "lineest/base/json_document.h"

#include <gtest/gtest.h>

#include <string>

namespace lineest {
namespace {

// Depth 2 gives [[]]; depth 0 would give an empty text, which is not JSON.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The depth counts objects only, with the scalar 1 innermost: depth 2 gives {"a":{"a":1}}.
std::string nested_objects(std::size_t depth) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += "{\"a\":";
  s += "1";
  s += std::string(depth, '}');
  return s;
}

TEST(JsonDocument, LimitsAndRefusals) {
  // The 1 MiB cap leaves room for the deep cases: 100000 array levels take 200000 bytes and 100000
  // object levels 600001, so both are refused for depth and not for size.
  const JsonLimits limits{1u << 20, kJsonMaxDepth};
  struct Case {
    const char* name;
    std::string text;
    JsonRefusal want;
  };
  const Case cases[] = {
      {"plain object", R"({"type":"rx-burst","n":[1,2,{"k":null}]})", JsonRefusal::none},
      {"a scalar is a JSON text too", "7", JsonRefusal::none},
      {"64 levels: the deepest allowed", nested_arrays(64), JsonRefusal::none},
      {"65 levels", nested_arrays(65), JsonRefusal::too_deep},
      {"100000 levels of arrays (the crash of the page message)", nested_arrays(100000), JsonRefusal::too_deep},
      {"100000 levels of objects", nested_objects(100000), JsonRefusal::too_deep},
      {"unclosed deep text", std::string(100000, '['), JsonRefusal::too_deep},
      {"one byte over the cap", std::string(limits.max_bytes + 1, ' '), JsonRefusal::too_large},
      {"invalid UTF-8 in a string", "{\"isp\":\"caf\xE9\"}", JsonRefusal::not_json},
      {"truncated", R"({"a":)", JsonRefusal::not_json},
      {"trailing garbage", R"({} x)", JsonRefusal::not_json},
      {"empty", "", JsonRefusal::not_json},
  };
  for (const Case& c : cases) {
    const JsonDocument doc = read_json_document(c.text, limits);
    EXPECT_EQ(doc.refusal, c.want) << c.name;
    // A refused document must hold a discarded value and an accepted one a real tree, so ok() and
    // the value cannot disagree.
    EXPECT_EQ(doc.ok(), !doc.value.is_discarded()) << c.name;
  }
}

TEST(JsonDocument, ParsedTreeComesBackWhole) {
  // 64 levels take 64 * 5 + 1 + 64 = 385 bytes, well under the 4096 allowed here.
  const JsonDocument doc = read_json_document(nested_objects(64), JsonLimits{4096, kJsonMaxDepth});
  ASSERT_TRUE(doc.ok());
  const nlohmann::json* p = &doc.value;
  int depth = 0;
  // Each step enters one object, and the innermost scalar ends the loop, so depth equals the
  // number of objects.
  while (p->is_object()) {
    p = &p->at("a");
    ++depth;
  }
  EXPECT_EQ(depth, 64);
  EXPECT_EQ(*p, 1);
}

TEST(JsonDocument, RefusalLineNamesTheLimit) {
  // Both numbers come back in the refusal texts below, so the wording follows the limits passed
  // in.
  const JsonLimits limits{4096, kJsonMaxDepth};
  EXPECT_EQ(json_refusal_line("window.json", JsonRefusal::too_deep, limits),
            "window.json: refused (nested deeper than 64 levels)");
  EXPECT_EQ(json_refusal_line("page message", JsonRefusal::too_large, limits),
            "page message: refused (more than 4096 bytes)");
  EXPECT_EQ(json_refusal_line("settings.json", JsonRefusal::not_json, limits),
            "settings.json: refused (not a JSON text)");
}

}  // namespace
}  // namespace lineest

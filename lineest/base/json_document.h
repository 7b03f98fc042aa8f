// The one way a JSON document from outside the program is read: a file the user
// or another program could have written (window.json, settings.json,
// linespeed_fp.json, press_log.json, epoch records) or a message from the page.
//
// Limits are checked before the tree is built: the text's size against the
// document's own cap, then its nesting depth while a streaming pass walks it (a
// depth counter, no recursion), so a hostile text can neither exhaust memory nor
// make any later recursive walk of the tree (copy, dump, compare) overflow the
// stack. Only a text within both limits is parsed into a tree, which is then
// moved, never copied, to the caller.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lineest {

// Deeper than any document the program writes (the store nests 5 levels) by far,
// shallow enough that every recursive routine of the JSON library stays well
// inside a thread's stack.
inline constexpr std::size_t kJsonMaxDepth = 64;

enum class JsonRefusal {
  none,       // read
  too_large,  // more bytes than the document's cap
  too_deep,   // nested deeper than the depth limit
  not_json,   // not a JSON text (syntax, or a string that is not UTF-8)
};
const char* to_string(JsonRefusal refusal);

struct JsonLimits {
  std::size_t max_bytes = 0;
  std::size_t max_depth = kJsonMaxDepth;
};

struct JsonDocument {
  nlohmann::json value;  // discarded unless refusal == none
  JsonRefusal refusal = JsonRefusal::none;
  bool ok() const { return refusal == JsonRefusal::none; }
};

// Parses text under the limits. Never throws.
JsonDocument read_json_document(std::string_view text, const JsonLimits& limits);

// "<what>: refused (<reason>)", the trace sentence for a refused document; reason
// names the limit that was hit ("more than 4194304 bytes", "nested deeper than 64
// levels", "not a JSON text").
std::string json_refusal_line(std::string_view what, JsonRefusal refusal, const JsonLimits& limits);

}  // namespace lineest

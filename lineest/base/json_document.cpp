#include "lineest/base/json_document.h"

#include <cstdint>

namespace lineest {
namespace {

using json = nlohmann::json;

// A streaming pass that only counts nesting; it stops the parser at the first
// opening bracket past the limit, so the walk costs one counter however deep
// the text goes.
class DepthGuard final : public nlohmann::json_sax<json> {
 public:
  explicit DepthGuard(std::size_t max_depth) : max_depth_(max_depth) {}
  bool too_deep() const { return too_deep_; }

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool enter() {
    if (++depth_ > max_depth_) {
      too_deep_ = true;
      return false;
    }
    return true;
  }
  bool leave() {
    --depth_;
    return true;
  }

  std::size_t max_depth_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
};

}  // namespace

const char* to_string(JsonRefusal refusal) {
  switch (refusal) {
    case JsonRefusal::none: return "read";
    case JsonRefusal::too_large: return "too large";
    case JsonRefusal::too_deep: return "too deep";
    case JsonRefusal::not_json: return "not JSON";
  }
  return "?";
}

JsonDocument read_json_document(std::string_view text, const JsonLimits& limits) {
  JsonDocument doc;
  doc.value = json(json::value_t::discarded);
  if (text.size() > limits.max_bytes) {
    doc.refusal = JsonRefusal::too_large;
    return doc;
  }
  DepthGuard guard(limits.max_depth);
  bool well_formed = false;
  try {
    well_formed = json::sax_parse(text, &guard, json::input_format_t::json, /*strict=*/true,
                                  /*ignore_comments=*/false);
  } catch (const json::exception&) {
    well_formed = false;
  }
  if (guard.too_deep()) {
    doc.refusal = JsonRefusal::too_deep;
    return doc;
  }
  if (!well_formed) {
    doc.refusal = JsonRefusal::not_json;
    return doc;
  }
  doc.value = json::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
  if (doc.value.is_discarded()) doc.refusal = JsonRefusal::not_json;
  return doc;
}

std::string json_refusal_line(std::string_view what, JsonRefusal refusal, const JsonLimits& limits) {
  std::string line(what);
  line += ": refused (";
  switch (refusal) {
    case JsonRefusal::none: return std::string(what) + ": read";
    case JsonRefusal::too_large:
      line += "more than " + std::to_string(limits.max_bytes) + " bytes";
      break;
    case JsonRefusal::too_deep:
      line += "nested deeper than " + std::to_string(limits.max_depth) + " levels";
      break;
    case JsonRefusal::not_json:
      line += "not a JSON text";
      break;
  }
  line += ")";
  return line;
}

}  // namespace lineest

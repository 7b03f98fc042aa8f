// window.json: the page's preferences and the two saved placements.
#include "host/core/window_json.h"
#include "lineest/base/json_document.h"
#include "lineest/store/json_data_file.h"
#include "tests/fuzz/fuzz_targets.h"

namespace teqo_fuzz {

int fuzz_window_json(const std::uint8_t* data, std::size_t size) {
  WindowJsonState state;
  const std::string text(as_text(data, size));
  ParseWindowJson(text, state);
  (void)SerializeWindowJson(state);
  // The file's type check, on whatever document the text parses to within the limits.
  const lineest::JsonDocument doc =
      lineest::read_json_document(text, lineest::JsonLimits{lineest::kWindowFileMax_bytes, lineest::kJsonMaxDepth});
  if (doc.ok()) (void)WindowJsonTypeFault(doc.value);
  return 0;
}

}  // namespace teqo_fuzz

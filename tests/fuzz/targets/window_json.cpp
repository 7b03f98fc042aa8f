// window.json: the page's preferences and the two saved placements, as a text
// and as the file the widget reads at start-up (members of the wrong type
// dropped, the file kept aside, the rest written back).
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
  // The file's member check, on whatever document the text parses to within the limits.
  lineest::JsonDocument doc =
      lineest::read_json_document(text, lineest::JsonLimits{lineest::kWindowFileMax_bytes, lineest::kJsonMaxDepth});
  if (doc.ok()) {
    (void)DropWindowJsonWrongTypes(doc.value);
    WindowJsonState rest;
    ApplyWindowJson(doc.value, rest);
    (void)SerializeWindowJson(rest);
  }
  const std::string path = scratch_dir() + "/window.json";
  write_scratch_file(path, text);
  WindowJsonState from_file;
  (void)LoadWindowJsonFile(path, from_file);
  return 0;
}

}  // namespace teqo_fuzz

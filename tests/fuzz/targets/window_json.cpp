// window.json: the page's preferences and the two saved placements.
#include "host/core/window_json.h"
#include "tests/fuzz/fuzz_targets.h"

namespace teqo_fuzz {

int fuzz_window_json(const std::uint8_t* data, std::size_t size) {
  WindowJsonState state;
  ParseWindowJson(std::string(as_text(data, size)), state);
  (void)SerializeWindowJson(state);
  return 0;
}

}  // namespace teqo_fuzz

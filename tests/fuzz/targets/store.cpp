// The learned-line store: any document (every schema, migrations included) read,
// written back and read again.
#include "lineest/store/line_store.h"
#include "tests/fuzz/fuzz_targets.h"

namespace teqo_fuzz {

int fuzz_store(const std::uint8_t* data, std::size_t size) {
  const lineest::LineStore store = lineest::LineStore::from_json(as_text(data, size));
  const std::string text = lineest::LineStore::to_json(store);
  if (!text.empty()) (void)lineest::LineStore::from_json(text);
  return 0;
}

}  // namespace teqo_fuzz

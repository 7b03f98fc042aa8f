// settings.json as the estimator reads it at start-up, then written back.
#include "lineest/store/files.h"
#include "lineest/core/setup.h"
#include "tests/fuzz/fuzz_targets.h"

namespace teqo_fuzz {

int fuzz_settings(const std::uint8_t* data, std::size_t size) {
  (void)scratch_dir();
  write_scratch_file(lineest::settings_path(), as_text(data, size));
  lineest::Setup setup;
  if (lineest::load_settings(setup)) {
    lineest::normalize_setup_labels(setup);
    (void)lineest::settings_text(setup);
  }
  return 0;
}

}  // namespace teqo_fuzz

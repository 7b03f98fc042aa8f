// Epoch records as the replay tool and the tests read them, then the capture's
// counter samples as the epoch evaluation gathers them for every epoch.
#include "lineest/analysis/counter_regime.h"
#include "lineest/estimator/epoch_record.h"
#include "tests/fuzz/fuzz_targets.h"

namespace teqo_fuzz {

int fuzz_epoch_record(const std::uint8_t* data, std::size_t size) {
  const std::string path = scratch_dir() + "/epoch.json";
  write_scratch_file(path, as_text(data, size));
  const auto record = lineest::read_epoch_record(path);
  if (!record) return 0;
  (void)lineest::regime_samples_from_capture(record->epoch.poll);
  (void)lineest::epoch_record_to_json(*record).dump();
  return 0;
}

}  // namespace teqo_fuzz

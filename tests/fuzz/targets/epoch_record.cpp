// Epoch records as the replay tool and the tests read them, the capture's
// counter samples as the epoch evaluation gathers them for every epoch, then
// the record replayed through the epoch evaluation as epoch_replay does: the
// line decisions read its poll series as they stand.
#include "lineest/analysis/counter_regime.h"
#include "lineest/core/config.h"
#include "lineest/estimator/epoch_record.h"
#include "lineest/estimator/real_estimator.h"
#include "tests/fuzz/fuzz_targets.h"

namespace teqo_fuzz {

int fuzz_epoch_record(const std::uint8_t* data, std::size_t size) {
  const std::string path = scratch_dir() + "/epoch.json";
  write_scratch_file(path, as_text(data, size));
  const auto record = lineest::read_epoch_record(path);
  if (!record) return 0;
  (void)lineest::regime_samples_from_capture(record->epoch.poll);
  (void)lineest::epoch_record_to_json(*record).dump();
  // A fresh estimator each time (its data folder the scratch one): what one
  // record taught it never hides what the next does. A replay sends nothing;
  // the estimator is not started, and probes are off besides.
  lineest::Config config;
  config.no_probes = true;
  lineest::RealEstimator estimator(config);
  (void)lineest::replay_epoch_record(estimator, *record);
  return 0;
}

}  // namespace teqo_fuzz

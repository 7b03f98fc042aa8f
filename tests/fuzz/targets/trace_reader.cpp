// trace.txt as the page's trace view reads it back (any bytes a crash, another
// writer or the user left in the file), and outside text on its way in.
#include "lineest/core/trace_log.h"
#include "lineest/estimator/epoch_record.h"
#include "tests/fuzz/fuzz_targets.h"

namespace teqo_fuzz {

int fuzz_trace_reader(const std::uint8_t* data, std::size_t size) {
  const std::string& dir = scratch_dir();
  write_scratch_file(dir + "/trace.txt", as_text(data, size));
  lineest::TraceLog trace(dir, [] { return std::int64_t{1'700'000'000}; });
  for (const std::string& line : trace.read_trace(1000)) (void)lineest::unstamped_trace_line(line);
  (void)trace.read_trace(1);
  (void)lineest::sanitize_trace_text(as_text(data, size));
  return 0;
}

}  // namespace teqo_fuzz

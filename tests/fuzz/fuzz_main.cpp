// The libFuzzer entry of one target; TEQO_FUZZ_ENTRY names its function.
#include "tests/fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return teqo_fuzz::TEQO_FUZZ_ENTRY(data, size);
}

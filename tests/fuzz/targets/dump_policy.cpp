// The usage uploader's outside input: the policy document the server sends, the
// state file on disk, and the URLs and file names the upload query is built
// from. The input's first line is also tried as a URL and as a dump file name.
#include "lineest/usage/dump_policy.h"
#include "lineest/usage/dump_service.h"
#include "tests/fuzz/fuzz_targets.h"

namespace teqo_fuzz {

int fuzz_dump_policy(const std::uint8_t* data, std::size_t size) {
  const std::string input(as_text(data, size));
  const lineest::DumpPolicy p = lineest::parse_dump_policy(input);
  (void)lineest::dump_policy_json(p).dump();
  const lineest::UsageDumpState s = lineest::parse_dump_state(input);
  (void)lineest::dump_state_json(s, 1'700'000'000'000);
  const std::string first = input.substr(0, input.find('\n'));
  (void)lineest::url_allowed(first, true);
  (void)lineest::url_allowed(first, false);
  (void)lineest::upload_query(first, first);
  (void)lineest::upload_query("https://www.teqoledrix.example/u?a#b", first);
  return 0;
}

}  // namespace teqo_fuzz

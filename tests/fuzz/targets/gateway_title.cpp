// The gateway's start page: status, redirect and title of whatever the router
// answers (a scripted exchange, no network).
#include "lineest/netenv/gateway_title.h"
#include "tests/fuzz/fuzz_targets.h"

namespace teqo_fuzz {

int fuzz_gateway_title(const std::uint8_t* data, std::size_t size) {
  const std::string input(as_text(data, size));
  (void)lineest::http_status_code(input);
  (void)lineest::http_header_value(input, "Location");
  (void)lineest::redirect_target_path(input, "198.18.0.1");
  const std::string body = lineest::http_response_body(input);
  (void)lineest::html_title(body, lineest::kGatewayTitleMaxBytes);
  (void)lineest::utf8_prefix(lineest::valid_utf8_text(input), lineest::kGatewayTitleMaxBytes);
  (void)lineest::gateway_http_title("198.18.0.1", 1, 1,
                                    [&input](const std::string&, std::uint16_t, const std::string&, int, int) {
                                      return input;
                                    });
  return 0;
}

}  // namespace teqo_fuzz

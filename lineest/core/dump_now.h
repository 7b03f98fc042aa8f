// The length of a manual usage-dump recording asked for on the command line
// ("--usage-dump-now" or "--usage-dump-now=SECS").
#pragma once

#include <string_view>

namespace lineest {

// Seconds of a manual run: 60 for an empty text; otherwise the whole text read
// as a finite decimal number and clamped to 1..600, and 60 when the text is not
// one complete finite number. Never fails.
double parse_usage_dump_now(std::string_view text);

}  // namespace lineest

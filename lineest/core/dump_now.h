// The length of a manual usage-dump recording asked for on the command line
// ("--usage-dump-now" or "--usage-dump-now=SECS").
#pragma once

#include <string_view>

namespace lineest {

inline constexpr double kManualRunMin_s = 1.0;    // shortest recording worth a dump
inline constexpr double kManualRunMax_s = 600.0;  // caps the recorder's memory for one run

// Seconds of a manual run: 60 for an empty text; otherwise the whole text read
// as a finite decimal number and clamped to 1..600, and 60 when the text is not
// one complete finite number. Never fails.
double parse_usage_dump_now(std::string_view text);

}  // namespace lineest

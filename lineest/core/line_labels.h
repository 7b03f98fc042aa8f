// The user's own description of the internet line (provider, technology,
// speeds, where the speeds come from and since when), cleaned before it is
// stored or sent with a usage dump.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lineest {

// The largest line speed a label takes: 100 Gbit/s, beyond any access line.
inline constexpr double kLineSpeedMax_mbit = 100000.0;

struct LineLabels {
  std::string isp;
  std::string tech;        // "dsl", "cable", "fiber", "lte5g", "satellite", "other", "unknown" or empty
  double down_mbit = 0.0;  // 0 = not given
  double up_mbit = 0.0;
  std::string src;         // "contract", "router", "speedtest" or empty
  std::string date;        // "YYYY-MM" or empty

  bool operator==(const LineLabels&) const = default;
};

// "YYYY-MM" with a year 1990..2100 and a month 1..12.
bool is_label_month(std::string_view text);

// Cleaned copy: isp without control bytes (ASCII only when not valid UTF-8),
// trimmed and cut to 80 bytes on a character boundary; tech and src only when
// one of their words; speeds only when finite and in (0, 100000]; date only
// when a valid month. Never fails.
LineLabels normalize_line_labels(const LineLabels& labels);

// The cleaned labels as a JSON object with only the keys that are set
// ("isp", "tech", "down_mbit", "up_mbit", "src", "date"); null when none is.
nlohmann::json line_labels_json(const LineLabels& labels);

}  // namespace lineest

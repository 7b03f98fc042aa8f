/*
 * Reduces user-entered line labels to values that are safe to store: each field is cleaned on its
 * own, and one that does not fit becomes empty or 0, the same as not given. normalize_line_labels
 * applies the per-field helpers, and line_labels_json runs it again before writing keys, so
 * callers may pass raw labels.
 */
#include "lineest/core/line_labels.h"

#include <array>
#include <cmath>

namespace lineest {
namespace {

constexpr std::size_t kIspMax_bytes = 80;        // fits the dump header's label field
constexpr int kMonthYearMin = 1990;
constexpr int kMonthYearMax = 2100;

constexpr std::array<std::string_view, 7> kTechWords = {"dsl",   "cable", "fiber",  "lte5g",
                                                        "satellite", "other", "unknown"};
constexpr std::array<std::string_view, 3> kSrcWords = {"contract", "router", "speedtest"};

bool is_continuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// Walks from lead byte to lead byte, taking the number of continuation bytes from the lead: C3 A9
// is one character of two bytes. A stray continuation byte or a lead of C0, C1 or above F4 fails.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t follow = 0;
    if (c < 0x80) follow = 0;
    else if (c >= 0xC2 && c <= 0xDF) follow = 1;
    else if (c >= 0xE0 && c <= 0xEF) follow = 2;
    else if (c >= 0xF0 && c <= 0xF4) follow = 3;
    else return false;
    for (std::size_t k = 1; k <= follow; ++k) {
      // The length test comes first, so a character cut off by the end of the text fails without a
      // read past it.
      if (i + k >= s.size() || !is_continuation(static_cast<unsigned char>(s[i + k]))) return false;
    }
    i += follow + 1;
  }
  return true;
}

void trim_spaces(std::string& s) {
  const auto first = s.find_first_not_of(' ');
  if (first == std::string::npos) {
    s.clear();
    return;
  }
  const auto last = s.find_last_not_of(' ');
  s = s.substr(first, last - first + 1);
}

// The order matters: blanks are trimmed before the cut so that leading ones do not use up the 80
// bytes. Dropping control bytes cannot split a character, since the bytes of a multi-byte one are
// all 0x80 or higher.
std::string clean_isp(const std::string& in) {
  std::string s;
  for (char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) continue;
    s.push_back(ch);
  }
  if (!valid_utf8(s)) {
    std::string ascii;
    for (char ch : s) {
      if (static_cast<unsigned char>(ch) < 0x80) ascii.push_back(ch);
    }
    s = ascii;
  }
  trim_spaces(s);
  if (s.size() > kIspMax_bytes) {
    // s[cut] is the first byte to go; while it is a continuation byte, the cut moves back to the
    // lead so the character goes whole. A three-byte character at offsets 79 to 81 moves the cut
    // from 80 to 79.
    std::size_t cut = kIspMax_bytes;
    while (cut > 0 && is_continuation(static_cast<unsigned char>(s[cut]))) --cut;
    s.resize(cut);
    // The cut may have landed just after a space.
    trim_spaces(s);
  }
  return s;
}

// The match is exact and case-sensitive: "fiber" stays, "Fiber" becomes empty.
template <std::size_t N>
std::string keep_word(const std::string& s, const std::array<std::string_view, N>& words) {
  for (std::string_view w : words) {
    if (s == w) return s;
  }
  return {};
}

double keep_speed(double v) { return (std::isfinite(v) && v > 0 && v <= kLineSpeedMax_mbit) ? v : 0.0; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool is_label_month(std::string_view t) {
  // The length is tested first, which keeps the fixed indexes here and below in bounds.
  if (t.size() != 7 || t[4] != '-') return false;
  for (int i : {0, 1, 2, 3, 5, 6}) {
    if (!is_digit(t[i])) return false;
  }
  const int year = (t[0] - '0') * 1000 + (t[1] - '0') * 100 + (t[2] - '0') * 10 + (t[3] - '0');
  const int month = (t[5] - '0') * 10 + (t[6] - '0');
  return year >= kMonthYearMin && year <= kMonthYearMax && month >= 1 && month <= 12;
}

LineLabels normalize_line_labels(const LineLabels& in) {
  LineLabels out;
  out.isp = clean_isp(in.isp);
  out.tech = keep_word(in.tech, kTechWords);
  out.down_mbit = keep_speed(in.down_mbit);
  out.up_mbit = keep_speed(in.up_mbit);
  out.src = keep_word(in.src, kSrcWords);
  out.date = is_label_month(in.date) ? in.date : std::string();
  return out;
}

nlohmann::json line_labels_json(const LineLabels& labels) {
  const LineLabels l = normalize_line_labels(labels);
  nlohmann::json j = nlohmann::json::object();
  if (!l.isp.empty()) j["isp"] = l.isp;
  if (!l.tech.empty()) j["tech"] = l.tech;
  if (l.down_mbit > 0) j["down_mbit"] = l.down_mbit;
  if (l.up_mbit > 0) j["up_mbit"] = l.up_mbit;
  if (!l.src.empty()) j["src"] = l.src;
  if (!l.date.empty()) j["date"] = l.date;
  // An object without keys becomes null, so the reader has one form for "no labels".
  if (j.empty()) return nullptr;
  return j;
}

}  // namespace lineest

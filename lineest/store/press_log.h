// The press log: the newest 256 burst presses, re-measures and refused presses,
// kept in press_log.json (compact, one line). A run of identical refusals is one
// record with a count, so pressing an unavailable button again and again does
// not push the useful history out.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace lineest {

inline constexpr std::size_t kPressLogMax = 256;

struct PressLine {
  double kbit = 0;
  std::int32_t tier = 0;
};

struct PressLadder {
  std::string hop;
  std::int32_t samples = 0;
  std::int32_t rungs = 0;
  double dx_b = 0;
  double onset_res_us = 0;
  double tx_ref_kbit = 0;
  std::string verdict;
  std::string abstain;
  double span_kbit = 0;
  double crossing_kbit = 0;
  double knee_b = 0;
};

struct PressRecord {
  std::int64_t t_ms = 0;
  std::int64_t dur_ms = 0;
  std::int32_t n = 1;
  std::int64_t t_last_ms = 0;
  std::string dir;  // "rx", "tx"
  std::string by;   // "button", "timer", "remeasure"
  std::string out;  // outcome word; "refused" for a press not carried out
  std::string why;
  std::string act;
  std::string seat;
  PressLine line;
  bool has_after = false;
  PressLine after;
  double value_kbit = 0;
  double median_kbit = 0;
  bool has_ladder = false;
  PressLadder ladder;
  double start_s = 0;  // steady-clock seconds of the press start (not persisted)
};

nlohmann::json press_to_json(const PressRecord& r);
PressRecord press_from_json(const nlohmann::json& value);

// Bytes per second to kbit/s with one decimal; 0 for anything not a positive finite rate.
double kbit_of(double bytes_per_s);
// A refusal reason of the burst gates to its short code; "other" when unknown.
std::string press_why_code(const std::string& reason);

class PressLog {
 public:
  // The file to keep; empty = no file (the log works in memory). Clears the
  // records; the file is read at the next use.
  void set_path(const std::string& path);
  // Adds (or folds) one record and rewrites the file.
  void append(const PressRecord& r);
  std::vector<PressRecord> snapshot();
  std::size_t size();
  // {"v": 1, "max": 256, "recs": [...]}, each record's seat key passed through transform
  // (the empty text when transform is empty).
  nlohmann::json to_json(const std::function<std::string(const std::string&)>& transform);
  // The trace sentence of a file that could not be used at the last read (it was
  // kept aside), once; empty otherwise.
  std::string take_load_note();

 private:
  void load();  // with mutex_ held
  void save();  // with mutex_ held

  std::mutex mutex_;
  std::string path_;
  bool loaded_ = true;
  std::deque<PressRecord> records_;
  std::string load_note_;
};

}  // namespace lineest

// Epoch records: one closed epoch (its paced capture, the RTT probe samples),
// its timing and the main loop's path facts, written to and read from a JSON
// file, so that a burst seen once replays through RealEstimator::evaluate_epoch
// offline, for tests and later for training. A replayed record uses its stored
// clock, minimum RTT and trigger (its timing is marked replayed), so the same
// record gives the same trace lines every time.
//
// Recording: with the environment variable TEQO_EPOCH_RECORD_DIR naming a
// folder, the estimator writes every epoch it evaluates there as
// "epoch_<end Unix ms>.json" as the evaluation got it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lineest/estimator/real_estimator.h"
#include "lineest/gateway/wan_meter_floor.h"

namespace lineest {

inline constexpr const char* kEpochRecordDirEnv = "TEQO_EPOCH_RECORD_DIR";
inline constexpr int kEpochRecordVersion = 1;

struct EpochRecord {
  std::string made_by;                  // one line on how the record was made
  std::string note;                     // the epoch note gathered before the evaluation
  CapturedEpoch epoch;
  EpochTiming timing;
  MainLoopArgs args;
  bool hwm = false;
  // The main loop's facts of the epoch's start (absent in older records: all zero).
  EpochLoopFacts loop;
  // The gateway WAN meter's answer for the epoch, when the record scripts one.
  std::optional<bool> wan_meter_lan_local;
  // The gateway WAN meter's reads around the epoch (none: no meter ran); a
  // replay reads them as its meter's history.
  std::vector<WanRead> wan_reads;
  std::vector<std::string> expected_trace;  // the evaluation's trace lines, unstamped
};

[[nodiscard]] nlohmann::json epoch_record_to_json(const EpochRecord& record);
// Empty when the document is not an epoch record (missing parts, wrong types,
// series of unequal lengths).
[[nodiscard]] std::optional<EpochRecord> epoch_record_from_json(const nlohmann::json& doc);
// Reads a record file (a regular file of at most 32 MiB holding a JSON object within
// the depth limit); why (when given) receives the reason of an empty result.
[[nodiscard]] std::optional<EpochRecord> read_epoch_record(const std::string& path, std::string* why = nullptr);
[[nodiscard]] bool write_epoch_record(const std::string& path, const EpochRecord& record);

// Evaluates the record on the estimator (scripting the WAN meter when the record
// does, or with a meter holding its reads) and returns the trace lines the
// evaluation wrote, without time stamps.
std::vector<std::string> replay_epoch_record(RealEstimator& estimator, const EpochRecord& record);

// Records the epoch under evaluation to TEQO_EPOCH_RECORD_DIR when that
// variable names a folder: the epoch as the evaluation got it, written when the
// evaluation ends, with the WAN meter's reads up to then (wan_reads, asked only
// when recording): the evaluation reads those that came in meanwhile too.
class EpochRecorder {
 public:
  EpochRecorder(const CapturedEpoch& epoch, const MainLoopArgs& args, bool hwm, const EpochTiming& timing,
                const EpochLoopFacts& loop, const std::string& note, std::function<std::vector<WanRead>()> wan_reads);
  ~EpochRecorder();
  EpochRecorder(const EpochRecorder&) = delete;
  EpochRecorder& operator=(const EpochRecorder&) = delete;

 private:
  std::optional<EpochRecord> record_;
  std::string path_;
  std::function<std::vector<WanRead>()> wan_reads_;
};

// A trace line without its leading "[HH:MM:SS] " stamp.
[[nodiscard]] std::string unstamped_trace_line(const std::string& line);

}  // namespace lineest

// The learned rate ranker's model: an ensemble of binary decision trees whose
// leaf values are summed per feature row, the row with the largest sum wins.
//   sum(row)  = sum over trees of leaf_value(walk(tree, row))
//   score     = 1 / (1 + exp(-k x sum))      (sigmoid model, a probability)
//             = sum                          (raw model)
//   p         = calibration curve(score)     (identity for the built-in curves)
// It ranks candidates that the feature extraction found; it does not find
// candidates itself, and a model says nothing about rows wider than it was built
// for. The built-in models are stored scrambled in the program and built once at
// first use; a build that carries no trained model says so (not embedded) and
// every built-in pick is then refused as "model unavailable", never guessed.
//
// The blob ("LGB1", little-endian, packed) is outside input: every field is
// bounds-checked before it is read, and a malformed blob is refused with an
// "lgbm: " error naming the first rule it broke.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace lineest {

struct PollSeries;
struct RankerRows;
struct TxRankerStats;

struct TreeModel {
  // Internal nodes as parallel arrays indexed by node number (0 is the root).
  // A child reference c >= 0 is a later node of the same tree; c < 0 is leaf
  // -c-1. A tree without nodes is the single leaf leaf_value[0].
  struct Tree {
    std::vector<std::int32_t> split_feature;
    std::vector<double> threshold;  // value <= threshold goes left
    std::vector<std::int32_t> left;
    std::vector<std::int32_t> right;
    std::vector<std::uint8_t> default_left;  // where a NaN feature goes: non-zero = left
    std::vector<double> leaf_value;           // at least one
  };

  std::vector<Tree> trees;
  std::int32_t num_features = 0;  // every split feature lies in [0, num_features)
  double k = 1.0;                 // slope of the output sigmoid
  std::uint8_t transform = 0;     // 0 sigmoid (score is a probability), 1 raw

  // Index of the best of row_count rows of row_width doubles stored back to back,
  // or -1 when there is none (no rows, no finite best sum, or rows narrower than
  // the model). When a row is chosen and score_out is given, its score goes there.
  // Allocates nothing.
  [[nodiscard]] std::int32_t predict_best(const double* rows, std::int32_t row_count, std::int32_t row_width,
                                          double* score_out) const;
};

// Piecewise-linear map from score to probability; no knots means "use the score".
struct CalibrationCurve {
  std::vector<double> x;  // ascending knot positions
  std::vector<double> y;  // knot values
  std::int32_t count = 0;
  std::string note;
};

// Why a pick was refused; picked when it was made.
enum class RankerOutcome : std::int32_t {
  picked = 0,
  model_unavailable = 1,     // the built-in model is not in this build or was refused
  too_few_windows = 2,       // fewer than 100 counted 2 ms windows (rx)
  no_rows = 3,               // the features gave no valid row set
  no_row_chosen = 4,         // the scorer chose no row
  below_min_probability = 5  // rx: calibrated probability under the minimum (or NaN)
};
const char* to_string(RankerOutcome outcome);

struct RankerPick {
  double rate = 0;         // bytes/s; meaningful only when ok
  double probability = 0;  // meaningful only when ok
  bool ok = false;
  RankerOutcome outcome = RankerOutcome::no_rows;
};

// Row widths of the two rankers' feature rows.
constexpr std::int32_t kRxRankerRowWidth = 17;
constexpr std::int32_t kTxRankerRowWidth = 11;

[[nodiscard]] double calibrate_probability(const TreeModel& model, const CalibrationCurve& curve, double score);

// Confidence level for a pick of probability p against the minimum c:
// 0.55 at p <= c rising linearly to 0.8 at p = 1.
[[nodiscard]] double ranker_accept_threshold(double p, double c);

// Builds a model from an "LGB1" blob; throws std::runtime_error with an
// "lgbm: ..." message for a malformed blob (nothing of it is kept).
[[nodiscard]] TreeModel parse_tree_model(const std::uint8_t* blob, std::size_t length);

// How a built-in model fared when it was built at first use.
enum class BuiltinModelState : std::int32_t {
  loaded = 0,
  not_embedded = 1,  // this build carries no trained model
  refused = 2        // the stored form did not parse or is wider than its rows
};
const char* to_string(BuiltinModelState state);

struct BuiltinModelStatus {
  BuiltinModelState state = BuiltinModelState::not_embedded;
  std::string error;  // the "lgbm: ..." text when refused
};

struct LoadedModel {
  TreeModel model;  // empty unless loaded
  BuiltinModelStatus status;
};

// The built-in models (built once, thread-safe, read-only afterwards) and how
// their loading went; an unavailable model is an empty TreeModel.
const TreeModel& rx_tree_model();
const TreeModel& tx_tree_model();
const BuiltinModelStatus& rx_tree_model_status();
const BuiltinModelStatus& tx_tree_model_status();
const CalibrationCurve& rx_calibration_curve();
const CalibrationCurve& tx_calibration_curve();

// The storage form of the built-in models: the plain blob XORed with a fixed
// key stream. The routine is its own inverse (it also makes the stored form).
[[nodiscard]] std::vector<std::uint8_t> unscramble_model_blob(std::span<const std::uint8_t> stored);
// Unscrambles, parses and checks a stored model against its row width; an empty
// stored form is "not embedded". The plain buffer is released before returning.
[[nodiscard]] LoadedModel load_stored_model(std::span<const std::uint8_t> stored, std::int32_t row_width);

// rx pick over one epoch's rx series; period_us <= 0 when the counter period is
// unknown. ok when the best row's calibrated probability reaches min_probability.
[[nodiscard]] RankerPick rank_rx_candidates(const PollSeries& rx_series, double period_us, double min_probability,
                                            const TreeModel& model, const CalibrationCurve& curve);
// The same with the built-in rx model and curve; model_unavailable without one.
[[nodiscard]] RankerPick rx_ranker_pick(const PollSeries& rx_series, double period_us, double min_probability);

// tx pick from the ACK clock; stats (optional) is filled as far as the build got.
[[nodiscard]] RankerPick rank_tx_candidates(const PollSeries& rx_series, const PollSeries& tx_series,
                                            double rtt_floor_ms, double rx_reference, const TreeModel& model,
                                            const CalibrationCurve& curve, TxRankerStats* stats);
// The same with the built-in tx model and curve. Without a built-in model the
// features still run, so stats is filled as usual, and the pick is model_unavailable.
[[nodiscard]] RankerPick tx_ranker_pick(const PollSeries& rx_series, const PollSeries& tx_series,
                                        double rtt_floor_ms, double rx_reference, TxRankerStats* stats);

// What a built-in pick saw: its feature rows and the inputs they came from.
struct RankerRowsSeen {
  bool tx = false;
  const RankerRows* rows = nullptr;  // valid rows only
  std::int32_t row_width = 0;
  double period_us = 0;     // rx: the counter period handed in
  double rtt_floor_ms = 0;  // tx
  double rx_reference = 0;  // tx
};
using RankerRowObserver = void (*)(const RankerRowsSeen&);
// Tools that collect training rows (epoch_replay --dump-rows) set an observer;
// every built-in pick then hands it the valid rows it built, before scoring and
// whether or not a model is loaded. Null (the default) in the program.
void set_ranker_row_observer(RankerRowObserver observer);

}  // namespace lineest

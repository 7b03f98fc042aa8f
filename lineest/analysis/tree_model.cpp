#include "lineest/analysis/tree_model.h"

#include "lineest/analysis/paced_poll.h"
#include "lineest/analysis/rx_ranker_features.h"
#include "lineest/analysis/tx_ranker_features.h"
#include "lineest/base/units.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace lineest {
namespace {

// ---- blob layout ----
constexpr std::array<std::uint8_t, 4> kMagic = {'L', 'G', 'B', '1'};
constexpr std::int16_t kFormatVersion = 1;  // the only layout this reader knows
constexpr std::uint8_t kTransformSigmoid = 0;
constexpr std::uint8_t kTransformRaw = 1;
constexpr std::size_t kNodeRecordBytes = 21;  // int32 + double + int32 + int32 + uint8
constexpr std::size_t kLeafBytes = 8;         // one double
// Smallest possible tree: node and leaf counts plus one leaf. Bounds how many
// trees a blob of a given size can hold, so a forged tree count cannot make us
// reserve more than the blob could describe.
constexpr std::size_t kMinTreeBytes = 4 + 4 + kLeafBytes;

// ---- calibration and acceptance ----
constexpr double kAcceptFloor = 0.55;       // confidence of a pick right at the minimum probability
constexpr double kAcceptSpan = 0.25;        // rises by this much up to p = 1 ...
constexpr double kAcceptCeiling = 0.8;      // ... and never above this
constexpr double kAcceptMinSpan = 1e-9;     // keeps c = 1 from dividing by zero

// ---- scrambled storage ----
// Key stream of the stored form: xorshift32 from this seed, one byte per step.
// It keeps the blob from showing up as plain structure in the binary; it is no
// protection and does not claim to be.
constexpr std::uint32_t kScrambleSeed = 0x7e0c1d9bU;


constexpr const char* kIdentityNote =
    "identity: binary objective, the score IS P(class=1) (no behaviour change)";

// The stored forms of the trained models (kRxModelStored, kTxModelStored):
// "LGB1" blobs scrambled with unscramble_model_blob, trained in the line lab and
// written by tools/ranker/train.py --embed.
#include "lineest/analysis/ranker_models.inc"

[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

// Reads little-endian fields in order, refusing any read past the end.
class BlobReader {
 public:
  BlobReader(const std::uint8_t* data, std::size_t length) : data_(data), length_(data ? length : 0) {}
  std::size_t left() const { return length_ - pos_; }
  void need(std::size_t bytes) const {
    if (bytes > left()) fail("lgbm: truncated blob");
  }
  std::uint64_t uint(std::size_t bytes) {
    need(bytes);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i) v |= static_cast<std::uint64_t>(data_[pos_ + i]) << (8 * i);
    pos_ += bytes;
    return v;
  }
  std::uint8_t u8() { return static_cast<std::uint8_t>(uint(1)); }
  std::int16_t i16() { return static_cast<std::int16_t>(static_cast<std::uint16_t>(uint(2))); }
  std::int32_t i32() { return static_cast<std::int32_t>(static_cast<std::uint32_t>(uint(4))); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(uint(4)); }
  double f64() { return std::bit_cast<double>(uint(8)); }
  const std::uint8_t* peek() const { return data_ + pos_; }

 private:
  const std::uint8_t* data_;
  std::size_t length_;
  std::size_t pos_ = 0;
};

TreeModel::Tree read_tree(BlobReader& in, std::int32_t num_features) {
  const std::uint32_t nodes = in.u32();
  const std::uint32_t leaves = in.u32();
  // The node records and leaf values are read in order; reading them all would
  // run past the end exactly when their total size does, so check that first and
  // allocate only for bytes that are really there.
  in.need(static_cast<std::uint64_t>(nodes) * kNodeRecordBytes + static_cast<std::uint64_t>(leaves) * kLeafBytes);
  TreeModel::Tree t;
  t.split_feature.resize(nodes);
  t.threshold.resize(nodes);
  t.left.resize(nodes);
  t.right.resize(nodes);
  t.default_left.resize(nodes);
  for (std::uint32_t i = 0; i < nodes; ++i) {
    t.split_feature[i] = in.i32();
    t.threshold[i] = in.f64();
    t.left[i] = in.i32();
    t.right[i] = in.i32();
    t.default_left[i] = in.u8();
  }
  t.leaf_value.resize(leaves);
  for (std::uint32_t i = 0; i < leaves; ++i) t.leaf_value[i] = in.f64();

  if (leaves == 0) fail("lgbm: tree has no leaves");
  for (std::uint32_t i = 0; i < nodes; ++i) {
    if (t.split_feature[i] < 0 || t.split_feature[i] >= num_features) fail("lgbm: split feature index out of range");
    for (const std::int32_t c : {t.left[i], t.right[i]}) {
      if (c >= 0) {
        if (static_cast<std::uint32_t>(c) >= nodes) fail("lgbm: child node index out of range");
        if (static_cast<std::uint32_t>(c) <= i) fail("lgbm: non-descending child index (possible cycle)");
      } else if (static_cast<std::uint32_t>(~c) >= leaves) {
        fail("lgbm: leaf index out of range");
      }
    }
  }
  return t;
}

// One root-to-leaf walk. Parsed models always reach a leaf; a hand-built tree
// that breaks the rules (short arrays, a backward or dangling reference, a
// feature outside the row) gives NaN, which is never chosen.
double tree_value(const TreeModel::Tree& t, const double* row, std::int32_t row_width) {
  constexpr double kBroken = std::numeric_limits<double>::quiet_NaN();
  const std::size_t nodes = std::min({t.split_feature.size(), t.threshold.size(), t.left.size(), t.right.size(),
                                      t.default_left.size()});
  const std::size_t leaves = t.leaf_value.size();
  if (t.split_feature.empty()) return leaves > 0 ? t.leaf_value[0] : kBroken;
  std::size_t node = 0;
  for (std::size_t step = 0; step < nodes; ++step) {
    const std::int32_t f = t.split_feature[node];
    if (f < 0 || f >= row_width) return kBroken;
    const double v = row[f];
    const bool go_left = std::isnan(v) ? t.default_left[node] != 0 : v <= t.threshold[node];
    const std::int32_t c = go_left ? t.left[node] : t.right[node];
    if (c < 0) {
      const auto leaf = static_cast<std::size_t>(~c);
      return leaf < leaves ? t.leaf_value[leaf] : kBroken;
    }
    const auto next = static_cast<std::size_t>(c);
    if (next >= nodes || next <= node) return kBroken;
    node = next;
  }
  return kBroken;
}

CalibrationCurve identity_curve() {
  CalibrationCurve c;
  c.note = kIdentityNote;
  return c;
}

}  // namespace

const char* to_string(RankerOutcome outcome) {
  switch (outcome) {
    case RankerOutcome::picked: return "picked";
    case RankerOutcome::model_unavailable: return "model unavailable";
    case RankerOutcome::too_few_windows: return "too few 2 ms windows";
    case RankerOutcome::no_rows: return "no feature rows";
    case RankerOutcome::no_row_chosen: return "no row chosen";
    case RankerOutcome::below_min_probability: return "below minimum probability";
  }
  return "?";
}

const char* to_string(BuiltinModelState state) {
  switch (state) {
    case BuiltinModelState::loaded: return "loaded";
    case BuiltinModelState::not_embedded: return "not embedded";
    case BuiltinModelState::refused: return "refused";
  }
  return "?";
}

std::int32_t TreeModel::predict_best(const double* rows, std::int32_t row_count, std::int32_t row_width,
                                     double* score_out) const {
  // A model wider than the rows would read past each row.
  if (row_count <= 0 || rows == nullptr || row_width <= 0 || row_width < num_features) return -1;
  std::int32_t best = -1;
  double best_sum = -std::numeric_limits<double>::infinity();
  for (std::int32_t i = 0; i < row_count; ++i) {
    const double* row = rows + static_cast<std::size_t>(i) * static_cast<std::size_t>(row_width);
    double sum = 0.0;
    for (const Tree& t : trees) sum += tree_value(t, row, row_width);
    if (sum > best_sum) {  // NaN never compares greater: never chosen
      best_sum = sum;
      best = i;
    }
  }
  if (best >= 0 && score_out != nullptr)
    *score_out = transform == kTransformRaw ? best_sum : 1.0 / (1.0 + std::exp(-k * best_sum));
  return best;
}

double calibrate_probability(const TreeModel& model, const CalibrationCurve& curve, double score) {
  if (std::isnan(score)) return 0.0;
  const std::size_t count = std::min({curve.count > 0 ? static_cast<std::size_t>(curve.count) : std::size_t{0},
                                      curve.x.size(), curve.y.size()});
  if (count == 0) return model.transform == kTransformRaw ? 0.0 : std::clamp(score, 0.0, 1.0);
  const auto& x = curve.x;
  const auto& y = curve.y;
  if (count == 1 || score <= x[0]) return y[0];
  if (score >= x[count - 1]) return y[count - 1];
  std::size_t lo = 0;
  std::size_t hi = count - 1;
  while (hi - lo > 1) {
    const std::size_t mid = (lo + hi) / 2;
    if (score >= x[mid]) lo = mid;
    else hi = mid;
  }
  const double span = x[hi] - x[lo];
  const double t = span > 0 ? (score - x[lo]) / span : 0.0;
  return std::clamp(y[lo] + (y[hi] - y[lo]) * t, 0.0, 1.0);
}

double ranker_accept_threshold(double p, double c) {
  const double above = p > c ? p - c : 0.0;  // a NaN probability earns nothing above the floor
  return std::min(kAcceptCeiling, kAcceptFloor + kAcceptSpan * above / std::max(1.0 - c, kAcceptMinSpan));
}

TreeModel parse_tree_model(const std::uint8_t* blob, std::size_t length) {
  BlobReader in(blob, length);
  TreeModel m;
  in.need(kMagic.size());
  if (!std::equal(kMagic.begin(), kMagic.end(), in.peek())) fail("lgbm: bad magic");
  in.uint(kMagic.size());
  if (in.i16() != kFormatVersion) fail("lgbm: unsupported format version");
  const std::uint8_t transform = in.u8();
  if (transform != kTransformSigmoid && transform != kTransformRaw) fail("lgbm: unknown output transform");
  m.transform = transform;
  in.u8();  // reserved
  m.k = in.f64();
  m.num_features = in.i32();
  const std::uint32_t tree_count = in.u32();
  m.trees.reserve(std::min<std::size_t>(tree_count, in.left() / kMinTreeBytes));
  for (std::uint32_t i = 0; i < tree_count; ++i) m.trees.push_back(read_tree(in, m.num_features));
  if (in.left() != 0) fail("lgbm: trailing bytes");
  return m;
}

std::vector<std::uint8_t> unscramble_model_blob(std::span<const std::uint8_t> stored) {
  std::vector<std::uint8_t> out(stored.begin(), stored.end());
  std::uint32_t s = kScrambleSeed;
  for (auto& b : out) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    b ^= static_cast<std::uint8_t>(s);
  }
  return out;
}

LoadedModel load_stored_model(std::span<const std::uint8_t> stored, std::int32_t row_width) {
  LoadedModel out;
  if (stored.empty()) {
    out.status.state = BuiltinModelState::not_embedded;
    return out;
  }
  try {
    std::vector<std::uint8_t> plain = unscramble_model_blob(stored);
    TreeModel m = parse_tree_model(plain.data(), plain.size());
    plain.clear();
    plain.shrink_to_fit();
    if (m.num_features > row_width) {
      out.status = {BuiltinModelState::refused, "lgbm: model wider than its feature rows"};
      return out;
    }
    out.model = std::move(m);
    out.status.state = BuiltinModelState::loaded;
  } catch (const std::exception& e) {  // runtime_error from the parser, bad_alloc
    out.status = {BuiltinModelState::refused, e.what()};
  }
  return out;
}

namespace {
const LoadedModel& rx_builtin() {
  static const LoadedModel m = load_stored_model(kRxModelStored, kRxRankerRowWidth);
  return m;
}
const LoadedModel& tx_builtin() {
  static const LoadedModel m = load_stored_model(kTxModelStored, kTxRankerRowWidth);
  return m;
}
}  // namespace

const TreeModel& rx_tree_model() { return rx_builtin().model; }
const TreeModel& tx_tree_model() { return tx_builtin().model; }
const BuiltinModelStatus& rx_tree_model_status() { return rx_builtin().status; }
const BuiltinModelStatus& tx_tree_model_status() { return tx_builtin().status; }

const CalibrationCurve& rx_calibration_curve() {
  static const CalibrationCurve c = identity_curve();
  return c;
}
const CalibrationCurve& tx_calibration_curve() {
  static const CalibrationCurve c = identity_curve();
  return c;
}

namespace {
RankerPick refused(RankerOutcome why) {
  RankerPick p;
  p.outcome = why;
  return p;
}
double known_or_zero(double v) { return v > 0 ? v : 0.0; }  // negative and NaN: unknown
// The tx rows; the RTT floor goes on in microseconds.
RankerRows tx_rows(const PollSeries& rx_series, const PollSeries& tx_series, double rtt_floor_ms, double rx_reference,
                   TxRankerStats* stats) {
  return tx_ranker_features(rx_series, tx_series, known_or_zero(rtt_floor_ms) * kUsPerMs, known_or_zero(rx_reference),
                            stats);
}
}  // namespace

namespace {
std::atomic<RankerRowObserver> g_row_observer{nullptr};

RankerPick pick_rx(const PollSeries& rx_series, double period_us, double min_probability, const TreeModel* model,
                   const CalibrationCurve& curve) {
  const RxRateSeries series = rx_rate_series(rx_series, period_us);
  if (series.window_count("2") < kRxMinTwoMsWindows) return refused(RankerOutcome::too_few_windows);
  const RankerRows rows = rx_ranker_features(series);
  if (!rows.valid) return refused(RankerOutcome::no_rows);
  if (const RankerRowObserver seen = g_row_observer.load(std::memory_order_acquire))
    seen({false, &rows, kRxRankerRowWidth, period_us, 0, 0});
  if (model == nullptr) return refused(RankerOutcome::model_unavailable);
  double score = 0;
  const std::int32_t index =
      model->predict_best(rows.rows.data(), static_cast<std::int32_t>(rows.rates.size()), kRxRankerRowWidth, &score);
  if (index < 0) return refused(RankerOutcome::no_row_chosen);
  const double p = calibrate_probability(*model, curve, score);
  if (!(p >= min_probability)) return refused(RankerOutcome::below_min_probability);
  return {rows.rates[static_cast<std::size_t>(index)], p, true, RankerOutcome::picked};
}

RankerPick pick_tx(const PollSeries& rx_series, const PollSeries& tx_series, double rtt_floor_ms, double rx_reference,
                   const TreeModel* model, const CalibrationCurve& curve, TxRankerStats* stats) {
  const RankerRows rows = tx_rows(rx_series, tx_series, rtt_floor_ms, rx_reference, stats);
  if (!rows.valid) return refused(model == nullptr ? RankerOutcome::model_unavailable : RankerOutcome::no_rows);
  if (const RankerRowObserver seen = g_row_observer.load(std::memory_order_acquire))
    seen({true, &rows, kTxRankerRowWidth, 0, rtt_floor_ms, rx_reference});
  if (model == nullptr) return refused(RankerOutcome::model_unavailable);
  double score = 0;
  const std::int32_t index =
      model->predict_best(rows.rows.data(), static_cast<std::int32_t>(rows.rates.size()), kTxRankerRowWidth, &score);
  if (index < 0) return refused(RankerOutcome::no_row_chosen);
  return {rows.rates[static_cast<std::size_t>(index)], calibrate_probability(*model, curve, score), true,
          RankerOutcome::picked};
}
}  // namespace

void set_ranker_row_observer(RankerRowObserver observer) { g_row_observer.store(observer, std::memory_order_release); }

RankerPick rank_rx_candidates(const PollSeries& rx_series, double period_us, double min_probability,
                              const TreeModel& model, const CalibrationCurve& curve) {
  return pick_rx(rx_series, period_us, min_probability, &model, curve);
}

RankerPick rx_ranker_pick(const PollSeries& rx_series, double period_us, double min_probability) {
  const bool loaded = rx_tree_model_status().state == BuiltinModelState::loaded;
  // Without a model the rows are built only for an observer.
  if (!loaded && g_row_observer.load(std::memory_order_acquire) == nullptr)
    return refused(RankerOutcome::model_unavailable);
  return pick_rx(rx_series, period_us, min_probability, loaded ? &rx_tree_model() : nullptr, rx_calibration_curve());
}

RankerPick rank_tx_candidates(const PollSeries& rx_series, const PollSeries& tx_series, double rtt_floor_ms,
                              double rx_reference, const TreeModel& model, const CalibrationCurve& curve,
                              TxRankerStats* stats) {
  return pick_tx(rx_series, tx_series, rtt_floor_ms, rx_reference, &model, curve, stats);
}

// Without a built-in model the features still run, so stats is filled as usual.
RankerPick tx_ranker_pick(const PollSeries& rx_series, const PollSeries& tx_series, double rtt_floor_ms,
                          double rx_reference, TxRankerStats* stats) {
  const bool loaded = tx_tree_model_status().state == BuiltinModelState::loaded;
  return pick_tx(rx_series, tx_series, rtt_floor_ms, rx_reference, loaded ? &tx_tree_model() : nullptr,
                 tx_calibration_curve(), stats);
}

}  // namespace lineest

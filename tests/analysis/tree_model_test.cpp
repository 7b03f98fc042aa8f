// Tree-ensemble scorer over small hand-made models (expected sums derived in the
// comments), calibration, the acceptance threshold, the "LGB1" loader against a
// table of hostile blobs plus a seeded mutation run, and the built-in models'
// "not embedded" outcome.
#include "lineest/analysis/tree_model.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

namespace lineest {
namespace {

// Quiet NaN compares false with everything, itself included, so the tests use it as a feature
// value, leaf, knot and score to reach the branches that ordinary comparisons would miss.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- blob writer ----
struct Node {
  // Signed, so that a blob can carry an index such as -1 and the loader's lower bound is tested as
  // well as its upper one.
  std::int32_t feature;
  double threshold;
  // Children share one number space: a value >= 0 is a node index, a negative one is the
  // complement of a leaf index. ~0 = -1 is leaf 0 and ~2 = -3 is leaf 2.
  std::int32_t left;
  std::int32_t right;
  std::uint8_t default_left;
};
struct TreeSpec {
  std::vector<Node> nodes;
  std::vector<double> leaves;
};

// Builds a model blob by appending to bytes; the writers return *this so that calls chain in file
// order. Nothing checks that declared counts match what follows, which lets a test announce trees,
// nodes or leaves it does not write.
class Blob {
 public:
  Blob& raw(std::initializer_list<std::uint8_t> b) {
    bytes.insert(bytes.end(), b);
    return *this;
  }
  // Appends the n lowest bytes of v, least significant first: u(1, 2) gives 01 00. n must not
  // exceed 8, since shifting a 64-bit value by 64 or more is undefined.
  Blob& u(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  // Writes the bit pattern rather than a converted number, so the value round-trips exactly and
  // the tests can compare thresholds and leaves with ==.
  Blob& d(double v) { return u(std::bit_cast<std::uint64_t>(v), 8); }
  // Writes 24 bytes: magic at 0, version at 4, transform at 6, a reserved byte at 7, k at 8,
  // feature count at 16, tree count at 20. Tests that patch b[3] or b[6] depend on these offsets.
  Blob& header(std::uint32_t trees, std::int32_t num_features = 3, std::uint8_t transform = 0, double k = 1.0,
               std::int16_t version = 1) {
    raw({'L', 'G', 'B', '1'});
    // The reserved byte is deliberately non-zero: a loader that insisted on zero there would fail
    // each test that parses a good blob.
    u(static_cast<std::uint16_t>(version), 2).u(transform, 1).u(0xAA, 1).d(k);
    u(static_cast<std::uint32_t>(num_features), 4).u(trees, 4);
    return *this;
  }
  // Takes 8 bytes of counts, 21 per node and 8 per leaf, so tree_a needs 8 + 2 x 21 + 3 x 8 = 74
  // bytes and tree_b 16. All nodes precede all leaves.
  Blob& tree(const TreeSpec& t) {
    u(t.nodes.size(), 4).u(t.leaves.size(), 4);
    for (const Node& n : t.nodes) {
      u(static_cast<std::uint32_t>(n.feature), 4).d(n.threshold);
      u(static_cast<std::uint32_t>(n.left), 4).u(static_cast<std::uint32_t>(n.right), 4).u(n.default_left, 1);
    }
    for (double v : t.leaves) d(v);
    return *this;
  }
  std::vector<std::uint8_t> bytes;
};

// Two trees over 3 features:
//   tree A: node 0 tests f0 <= 1.0 (NaN right) -> left node 1, right leaf 2 (+3.0)
//           node 1 tests f1 <= 5.0 (NaN left)  -> leaf 0 (-1.0) / leaf 1 (+1.0)
//   tree B: a single leaf (+0.5)
TreeSpec tree_a() { return {{{0, 1.0, 1, ~2, 0}, {1, 5.0, ~0, ~1, 1}}, {-1.0, 1.0, 3.0}}; }
TreeSpec tree_b() { return {{}, {0.5}}; }
// The shared valid blob, 24 + 74 + 16 = 114 bytes. The damage tests start from it, so a change
// here shifts what they cover.
std::vector<std::uint8_t> good_blob(std::uint8_t transform = 0, double k = 1.0) {
  return Blob().header(2, 3, transform, k).tree(tree_a()).tree(tree_b()).bytes;
}

TreeModel parse(const std::vector<std::uint8_t>& b) { return parse_tree_model(b.data(), b.size()); }

// Turns the outcome into a string for table rows. Only std::runtime_error is caught: a
// std::bad_alloc or std::length_error from trusting a huge count would escape and fail the test.
std::string parse_error(const std::vector<std::uint8_t>& b) {
  try {
    (void)parse(b);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  // Matches no expected message, so a blob that parses when it should be refused fails its row.
  return "(parsed)";
}

TEST(TreeModelParse, ReadsEveryField) {
  // Both arguments differ from the writer's defaults, so a loader that skipped these fields would
  // be noticed.
  const TreeModel m = parse(good_blob(1, 2.5));
  EXPECT_EQ(m.transform, 1);
  EXPECT_EQ(m.k, 2.5);
  EXPECT_EQ(m.num_features, 3);
  ASSERT_EQ(m.trees.size(), 2u);
  const auto& a = m.trees[0];
  EXPECT_EQ(a.split_feature, (std::vector<std::int32_t>{0, 1}));
  EXPECT_EQ(a.threshold, (std::vector<double>{1.0, 5.0}));
  EXPECT_EQ(a.left, (std::vector<std::int32_t>{1, -1}));
  // The file's ~2 and ~1 come back unchanged as -3 and -2: the loader keeps the complement form,
  // and scoring has to decode it.
  EXPECT_EQ(a.right, (std::vector<std::int32_t>{-3, -2}));
  EXPECT_EQ(a.default_left, (std::vector<std::uint8_t>{0, 1}));
  EXPECT_EQ(a.leaf_value, (std::vector<double>{-1.0, 1.0, 3.0}));
  EXPECT_TRUE(m.trees[1].split_feature.empty());
  EXPECT_EQ(m.trees[1].leaf_value, (std::vector<double>{0.5}));
  // Zero trees is a valid (if useless) model.
  EXPECT_TRUE(parse(Blob().header(0).bytes).trees.empty());
}

TEST(TreeModelParse, HostileBlobs) {
  const std::string truncated = "lgbm: truncated blob";
  // Edits a fresh copy of the good blob, so rows cannot affect one another.
  auto with = [](auto edit) {
    auto b = good_blob();
    edit(b);
    return b;
  };
  struct Row {
    const char* why;
    std::vector<std::uint8_t> blob;
    std::string error;
  };
  // Rows with two flaws fix which check reports first: magic before length, version before
  // transform, the leaf count before node contents. Children must have a higher index than their
  // parent, which is what guarantees that a walk ends. INT32_MIN is the extreme leaf reference:
  // its complement is 2147483647, whereas negating it would overflow.
  const Row rows[] = {
      {"empty", {}, truncated},
      {"three bytes of magic", {'L', 'G', 'B'}, truncated},
      {"wrong magic", with([](auto& b) { b[3] = '2'; }), "lgbm: bad magic"},
      {"wrong magic, short", {'X', 'G', 'B', '1', 1}, "lgbm: bad magic"},
      {"magic only", {'L', 'G', 'B', '1'}, truncated},
      {"half a version", {'L', 'G', 'B', '1', 1}, truncated},
      {"version 2", Blob().header(0, 3, 0, 1.0, 2).bytes, "lgbm: unsupported format version"},
      {"version 0 before a short transform", {'L', 'G', 'B', '1', 0, 0}, "lgbm: unsupported format version"},
      {"no transform byte", {'L', 'G', 'B', '1', 1, 0}, truncated},
      {"transform 2", with([](auto& b) { b[6] = 2; }), "lgbm: unknown output transform"},
      {"transform 2 before the missing reserved byte", {'L', 'G', 'B', '1', 1, 0, 2}, "lgbm: unknown output transform"},
      {"no reserved byte", {'L', 'G', 'B', '1', 1, 0, 0}, truncated},
      {"huge tree count, no trees", Blob().header(0xFFFFFFFFu).bytes, truncated},
      {"huge node count", Blob().header(1).u(0xFFFFFFFFu, 4).u(1, 4).d(0).bytes, truncated},
      {"huge leaf count", Blob().header(1).u(0, 4).u(0xFFFFFFFFu, 4).d(0).bytes, truncated},
      {"no leaves", Blob().header(1).tree({{}, {}}).bytes, "lgbm: tree has no leaves"},
      {"no leaves wins over a bad node", Blob().header(1).tree({{{7, 0, 5, 5, 0}}, {}}).bytes,
       "lgbm: tree has no leaves"},
      {"feature -1", Blob().header(1).tree({{{-1, 0, ~0, ~0, 0}}, {1}}).bytes,
       "lgbm: split feature index out of range"},
      {"feature == num_features", Blob().header(1).tree({{{3, 0, ~0, ~0, 0}}, {1}}).bytes,
       "lgbm: split feature index out of range"},
      {"negative num_features, one split", Blob().header(1, -5).tree({{{0, 0, ~0, ~0, 0}}, {1}}).bytes,
       "lgbm: split feature index out of range"},
      {"left child past the nodes", Blob().header(1).tree({{{0, 0, 1, ~0, 0}}, {1}}).bytes,
       "lgbm: child node index out of range"},
      {"right child past the nodes", Blob().header(1).tree({{{0, 0, ~0, 0x7FFFFFFF, 0}}, {1}}).bytes,
       "lgbm: child node index out of range"},
      {"child is the node itself", Blob().header(1).tree({{{0, 0, 0, ~0, 0}}, {1}}).bytes,
       "lgbm: non-descending child index (possible cycle)"},
      {"child points back", Blob().header(1).tree({{{0, 0, 1, ~0, 0}, {0, 0, ~0, 0, 0}}, {1}}).bytes,
       "lgbm: non-descending child index (possible cycle)"},
      {"leaf past the leaves", Blob().header(1).tree({{{0, 0, ~0, ~1, 0}}, {1}}).bytes, "lgbm: leaf index out of range"},
      {"most negative reference", Blob().header(1).tree({{{0, 0, ~0, INT32_MIN, 0}}, {1}}).bytes,
       "lgbm: leaf index out of range"},
      {"second tree broken, first fine", Blob().header(2).tree(tree_b()).tree({{}, {}}).bytes,
       "lgbm: tree has no leaves"},
      {"tree count one short", Blob().header(1).tree(tree_a()).tree(tree_b()).bytes, "lgbm: trailing bytes"},
      {"one extra byte", with([](auto& b) { b.push_back(0); }), "lgbm: trailing bytes"},
  };
  for (const auto& r : rows) EXPECT_EQ(parse_error(r.blob), r.error) << r.why;
}

// Cuts after 0 to 113 bytes, leaving out the full length, which is valid. A prefix of a good blob
// must not trigger another error, so the loader may judge only bytes it has actually read.
TEST(TreeModelParse, EveryCutIsTruncated) {
  const auto b = good_blob();
  for (std::size_t n = 0; n < b.size(); ++n) {
    const std::vector<std::uint8_t> cut(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(parse_error(cut), "lgbm: truncated blob") << "cut at " << n;
  }
  EXPECT_THROW((void)parse_tree_model(nullptr, 100), std::runtime_error) << "no buffer reads as empty";
}

// Seeded random damage to a valid blob: every outcome is a model or an "lgbm: "
// error, and whatever parses scores without leaving its arrays.
TEST(TreeModelParse, MutatedBlobsNeverCrash) {
  const auto good = good_blob();
  // A fixed seed repeats the same damage on each run of a build, so a failure can be reproduced.
  std::mt19937 rng(12345);
  // Two rows of three features; the NaN in the first exercises the default direction at splits on
  // feature 1.
  const double row[6] = {0.5, kNaN, 7.0, 1.0, 2.0, 3.0};
  int parsed = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    auto b = good;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 4) {
        case 0: b[rng() % b.size()] = static_cast<std::uint8_t>(rng()); break;
        case 1: b[rng() % b.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
        // Shrinks to any length from 0 to the current one. The + 1 makes the full length possible
        // and keeps the modulus above zero.
        case 2: b.resize(rng() % (b.size() + 1)); break;
        case 3: b.insert(b.begin() + static_cast<std::ptrdiff_t>(rng() % (b.size() + 1)), static_cast<std::uint8_t>(rng())); break;
      }
      // Stands outside the switch, so it leaves the edit loop. Another edit on an empty blob would
      // compute rng() % 0, which is undefined.
      if (b.empty()) break;
    }
    try {
      const TreeModel m = parse(b);
      ++parsed;
      double score = 0;
      (void)m.predict_best(row, 2, 3, &score);
    } catch (const std::runtime_error& e) {
      // rfind with position 0 can match only at the start, which makes this a prefix test.
      EXPECT_EQ(std::string(e.what()).rfind("lgbm: ", 0), 0u) << e.what();
    }
  }
  // Without this the test could pass with each blob refused and predict_best not called once.
  EXPECT_GT(parsed, 0) << "some damage (a threshold, a leaf value) leaves a valid blob";
}

// ---- scoring ----
// Rows over the model of good_blob (tree A + tree B = leaf of A + 0.5):
//   r0 = {0.5, 9, _}: f0 <= 1 -> node 1, f1 > 5 -> leaf 1 (+1)  => 1.5
//   r1 = {2.0, 0, _}: f0 > 1 -> leaf 2 (+3)                      => 3.5
//   r2 = {NaN, 0, _}: NaN at node 0 goes right -> leaf 2         => 3.5 (tie, later)
//   r3 = {0.5, NaN, _}: node 1 NaN goes left -> leaf 0 (-1)      => -0.5
TEST(TreeModelScore, WalksRowsAndPicksTheFirstBest) {
  const TreeModel m = parse(good_blob());
  // Row-major, three values per row. No split reads the third column, but the model declares three
  // features and refuses narrower rows.
  const double rows[] = {0.5, 9, 0, 2.0, 0, 0, kNaN, 0, 0, 0.5, kNaN, 0};
  double score = -1;
  EXPECT_EQ(m.predict_best(rows, 4, 3, &score), 1) << "r1 and r2 tie at 3.5; the earlier wins";
  EXPECT_DOUBLE_EQ(score, 1.0 / (1.0 + std::exp(-3.5)));
  // rows + 9 skips three rows to r3. The returned index counts from the pointer passed in, hence 0
  // and not 3.
  EXPECT_EQ(m.predict_best(rows + 9, 1, 3, &score), 0);
  EXPECT_DOUBLE_EQ(score, 1.0 / (1.0 + std::exp(0.5))) << "the NaN row's own sum -0.5";
  EXPECT_EQ(m.predict_best(rows + 6, 1, 3, nullptr), 0) << "score_out may be absent";

  const TreeModel raw = parse(good_blob(1, 9.0));
  EXPECT_EQ(raw.predict_best(rows, 4, 3, &score), 1);
  EXPECT_DOUBLE_EQ(score, 3.5) << "raw: the plain sum, k unused";

  // k multiplies the sum inside the exponent: r0 gives 2.0 x 1.5 = 3, so the score is about 0.953
  // instead of the 0.818 that k = 1 would give.
  const TreeModel steep = parse(good_blob(0, 2.0));
  EXPECT_EQ(steep.predict_best(rows, 1, 3, &score), 0);
  EXPECT_DOUBLE_EQ(score, 1.0 / (1.0 + std::exp(-2.0 * 1.5)));
}

TEST(TreeModelScore, EdgeCases) {
  const TreeModel m = parse(good_blob());
  const double rows[] = {0.5, 9, 0, 2.0, 0, 0};
  // Neither output transform would give -1 for these rows, so the value shows later whether a call
  // without a choice wrote to score.
  double score = -1;
  EXPECT_EQ(m.predict_best(rows, 0, 3, &score), -1) << "no rows";
  EXPECT_EQ(m.predict_best(rows, -3, 3, &score), -1);
  EXPECT_EQ(m.predict_best(nullptr, 2, 3, &score), -1);
  EXPECT_EQ(m.predict_best(rows, 2, 2, &score), -1) << "rows narrower than the model's 3 features";
  EXPECT_EQ(score, -1) << "nothing written without a choice";

  // Leaf-only trees add their value to every row; sum 0 with k = 1 scores 0.5.
  TreeModel flat;
  // The sixth list of each tree holds its leaves. 0.25 and -0.25 cancel exactly in binary, and
  // since both rows then tie, row 0 is chosen.
  flat.trees = {{{}, {}, {}, {}, {}, {0.25}}, {{}, {}, {}, {}, {}, {-0.25}}};
  EXPECT_EQ(flat.predict_best(rows, 2, 3, &score), 0);
  EXPECT_DOUBLE_EQ(score, 0.5);
  TreeModel empty;  // no trees at all: every sum is 0 too
  EXPECT_EQ(empty.predict_best(rows, 2, 3, &score), 0);
  EXPECT_DOUBLE_EQ(score, 0.5);

  // A NaN or -inf sum is never chosen.
  TreeModel nan_leaf;
  nan_leaf.trees = {{{}, {}, {}, {}, {}, {kNaN}}};
  EXPECT_EQ(nan_leaf.predict_best(rows, 2, 3, &score), -1);
  TreeModel minus_inf;
  minus_inf.trees = {{{}, {}, {}, {}, {}, {-std::numeric_limits<double>::infinity()}}};
  EXPECT_EQ(minus_inf.predict_best(rows, 2, 3, &score), -1);
}

// These models bypass the loader and its checks, so predict_best has to bound its own walk and
// indexes. A missing guard would show up as a hang or an out-of-range read.
TEST(TreeModelScore, HandBuiltRuleBreakersGiveNoChoice) {
  const double rows[] = {0.5, 9, 0};
  auto one = [](TreeModel::Tree t) {
    TreeModel m;
    // One feature against rows of three passes the width check, so the -1 must come from the tree
    // itself.
    m.num_features = 1;
    m.trees = {std::move(t)};
    return m;
  };
  struct Row {
    const char* why;
    TreeModel m;
  };
  // With f0 = 0.5 <= 1.0 the walk goes left: back to node 0, to leaf 4 of one, or, in the last
  // row, to node 1, which has a feature but no threshold.
  const Row rows_[] = {
      {"cycle to itself", one({{0}, {1.0}, {0}, {0}, {0}, {1.0}})},
      {"leaf past the leaves", one({{0}, {1.0}, {~4}, {~4}, {0}, {1.0}})},
      {"feature past the row", one({{5}, {1.0}, {~0}, {~0}, {0}, {1.0}})},
      {"no leaves", one({{}, {}, {}, {}, {}, {}})},
      {"short arrays", one({{0, 0}, {1.0}, {1}, {1}, {0}, {1.0}})},
  };
  for (const auto& r : rows_) EXPECT_EQ(r.m.predict_best(rows, 1, 3, nullptr), -1) << r.why;
}

// ---- calibration and acceptance ----
TEST(Calibration, KnotlessAndPiecewise) {
  TreeModel sigmoid;
  TreeModel raw;
  raw.transform = 1;
  const CalibrationCurve none;
  CalibrationCurve c;
  // The doubled 1.0 is a step from 0.5 to 0.7 and a zero-width span that must not be divided by.
  // The end values lie outside [0, 1] to tell clamped results from unclamped ones.
  c.x = {0.0, 1.0, 1.0, 3.0};
  c.y = {-0.5, 0.5, 0.7, 1.5};
  c.count = 4;
  CalibrationCurve single;
  single.x = {2.0};
  single.y = {0.3};
  single.count = 1;
  CalibrationCurve lying;  // count larger than its knots: only the knots present are used
  lying.x = {0.0, 1.0};
  lying.y = {0.0, 1.0};
  lying.count = 1000;
  struct Row {
    const char* why;
    // References to the locals above, which must therefore outlive the table.
    const TreeModel& m;
    const CalibrationCurve& curve;
    double score;
    double p;
  };
  const Row rows[] = {
      {"NaN score", sigmoid, c, kNaN, 0.0},
      {"knotless sigmoid: the score", sigmoid, none, 0.7, 0.7},
      {"knotless sigmoid: clamped", sigmoid, none, 1.3, 1.0},
      {"knotless raw: 0", raw, none, 0.7, 0.0},
      {"below the first knot: y0 unclamped", sigmoid, c, -2.0, -0.5},
      {"at the first knot", sigmoid, c, 0.0, -0.5},
      {"above the last knot: unclamped", sigmoid, c, 4.0, 1.5},
      {"one knot", sigmoid, single, 9.0, 0.3},
      // 0.5 in [0, 1]: t = 0.5, -0.5 + 1.0 x 0.5 = 0.0
      {"between knots", sigmoid, c, 0.5, 0.0},
      // 1.0 lands on lo = 2 (score >= x[2]), hi = 3: t = 0 -> 0.7
      {"on a doubled knot", sigmoid, c, 1.0, 0.7},
      // 2.0 in [1, 3] (lo 2): t = 0.5, 0.7 + 0.8 x 0.5 = 1.1, clamped to 1
      {"interpolated and clamped", sigmoid, c, 2.0, 1.0},
      {"count beyond the knots", sigmoid, lying, 0.25, 0.25},
  };
  for (const auto& r : rows) EXPECT_DOUBLE_EQ(calibrate_probability(r.m, r.curve, r.score), r.p) << r.why;

  // The search always ends with x[lo] <= score < x[hi]; only a knot position
  // that is not a number leaves no positive span, and then t = 0 (y[lo]).
  CalibrationCurve holed;
  // For score 1.0 the comparison with the NaN knot is false, so the search stays at lo = 0 and the
  // result is y[0] = 0.1.
  holed.x = {0.0, kNaN, 3.0};
  holed.y = {0.1, 0.2, 0.9};
  holed.count = 3;
  EXPECT_DOUBLE_EQ(calibrate_probability(sigmoid, holed, 1.0), 0.1);
}

TEST(Calibration, AcceptThreshold) {
  struct Row {
    double p, c, level;
  };
  // The levels fit a line from 0.55 at p = c to 0.8 at p = 1: for 0.8 and 0.6, t = 0.2 / 0.4 = 0.5
  // and 0.55 + 0.25 x 0.5 = 0.675. Lower p, NaN and the zero span at c = 1 give 0.55; p above 1
  // stays at 0.8.
  const Row rows[] = {{0.6, 0.6, 0.55}, {1.0, 0.6, 0.8},  {0.8, 0.6, 0.675}, {0.3, 0.6, 0.55},
                      {kNaN, 0.6, 0.55}, {1.0, 1.0, 0.55}, {2.0, 0.6, 0.8}};
  for (const auto& r : rows) EXPECT_NEAR(ranker_accept_threshold(r.p, r.c), r.level, 1e-12) << r.p << " vs " << r.c;
}

// ---- built-in models ----
TEST(BuiltinModels, IdentityCurves) {
  const std::string identity = "identity: binary objective, the score IS P(class=1) (no behaviour change)";
  EXPECT_EQ(rx_calibration_curve().note, identity);
  EXPECT_EQ(tx_calibration_curve().note, identity);
  // No knots means that calibrate_probability takes its knotless path, which for a sigmoid model
  // returns the score clamped to [0, 1].
  EXPECT_EQ(rx_calibration_curve().count, 0);
}

TEST(BuiltinModels, StoredFormLoadsOrIsRefused) {
  const auto plain = good_blob();
  // Because the transformation undoes itself, the same function also makes the stored form from a
  // plain blob.
  const auto stored = unscramble_model_blob(plain);
  // Needed beside the inverse check, which a function that changed nothing would pass too.
  EXPECT_NE(stored, plain);
  EXPECT_EQ(unscramble_model_blob(stored), plain) << "its own inverse";

  const LoadedModel ok = load_stored_model(stored, 3);
  EXPECT_EQ(ok.status.state, BuiltinModelState::loaded);
  EXPECT_EQ(ok.model.trees.size(), 2u);

  // The second argument is the width of the feature rows: 2 is less than the model's 3. The blob
  // parses, yet the result must hold no trees, so a refused model cannot be scored by accident.
  const LoadedModel wide = load_stored_model(stored, 2);
  EXPECT_EQ(wide.status.state, BuiltinModelState::refused);
  EXPECT_EQ(wide.status.error, "lgbm: model wider than its feature rows");
  EXPECT_TRUE(wide.model.trees.empty());

  auto damaged = plain;
  damaged.push_back(0);
  // The damage is done to the plain bytes and then scrambled, so the loader's own unscrambling
  // brings it back and the parser's message reaches status.error.
  const LoadedModel bad = load_stored_model(unscramble_model_blob(damaged), 3);
  EXPECT_EQ(bad.status.state, BuiltinModelState::refused);
  EXPECT_EQ(bad.status.error, "lgbm: trailing bytes");

  EXPECT_EQ(load_stored_model({}, 3).status.state, BuiltinModelState::not_embedded);
  EXPECT_STREQ(to_string(BuiltinModelState::refused), "refused");
}

}  // namespace
}  // namespace lineest

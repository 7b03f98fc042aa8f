// Cost of the learned ranker on the estimator thread: scoring the largest row
// sets (64 rx rows, 40 tx rows) with a 200-tree ensemble of depth 6, and a whole
// rx and tx pick over a 2 s epoch polled every 125 us. The model is synthetic
// (random splits): only its size matters here.
#include "lineest/analysis/paced_poll.h"
#include "lineest/analysis/tree_model.h"
#include "lineest/analysis/tx_ranker_features.h"

#include <benchmark/benchmark.h>

#include <random>

namespace {

using lineest::TreeModel;

// A complete tree of the given depth: internal node i has children 2i+1, 2i+2;
// a child past the internal nodes is a leaf.
TreeModel synthetic_model(int trees, int depth, int features) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  TreeModel m;
  m.num_features = features;
  const int internal = (1 << depth) - 1;
  for (int t = 0; t < trees; ++t) {
    TreeModel::Tree tree;
    for (int i = 0; i < internal; ++i) {
      tree.split_feature.push_back(static_cast<std::int32_t>(rng() % static_cast<unsigned>(features)));
      tree.threshold.push_back(value(rng));
      const int l = 2 * i + 1;
      const int r = 2 * i + 2;
      tree.left.push_back(l < internal ? l : ~(l - internal));
      tree.right.push_back(r < internal ? r : ~(r - internal));
      tree.default_left.push_back(static_cast<std::uint8_t>(rng() % 2));
    }
    for (int leaf = 0; leaf <= internal; ++leaf) tree.leaf_value.push_back(value(rng));
    m.trees.push_back(std::move(tree));
  }
  return m;
}

void BM_PredictBest(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const int width = static_cast<int>(state.range(1));
  const TreeModel m = synthetic_model(200, 6, width);
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> value(-1.5, 1.5);
  std::vector<double> data(static_cast<std::size_t>(rows * width));
  for (auto& v : data) v = value(rng);
  double score = 0;
  for (auto _ : state) benchmark::DoNotOptimize(m.predict_best(data.data(), rows, width, &score));
}
BENCHMARK(BM_PredictBest)->Args({64, 17})->Args({40, 11});

lineest::PollSeries steady(std::size_t n, std::int64_t dt_us, std::int64_t octets, std::int64_t pkts) {
  lineest::PollSeries s;
  for (std::size_t i = 0; i < n; ++i) {
    s.t_us.push_back(static_cast<std::int64_t>(i) * dt_us);
    s.octets.push_back(octets);
    s.pkts.push_back(pkts);
    s.late.push_back(0);
  }
  return s;
}

void BM_RxPick(benchmark::State& state) {
  const TreeModel m = synthetic_model(200, 6, 17);
  const lineest::CalibrationCurve identity;
  const auto rx = steady(16000, 125, 1500, 1);  // 2 s at 12 MB/s
  for (auto _ : state) benchmark::DoNotOptimize(lineest::rank_rx_candidates(rx, 0, 0.0, m, identity));
}
BENCHMARK(BM_RxPick)->Unit(benchmark::kMicrosecond);

void BM_TxPick(benchmark::State& state) {
  const TreeModel m = synthetic_model(200, 6, 11);
  const lineest::CalibrationCurve identity;
  const auto tx = steady(16000, 125, 1500, 1);
  const auto rx = steady(8000, 250, 66, 1);
  for (auto _ : state) {
    lineest::TxRankerStats st;
    benchmark::DoNotOptimize(lineest::rank_tx_candidates(rx, tx, 20, 1e7, m, identity, &st));
  }
}
BENCHMARK(BM_TxPick)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// epoch_replay: runs recorded epochs through the estimator's epoch evaluation
// and prints the trace lines each one writes (without time stamps).
//
//   epoch_replay [--check | --write-expected] [--sequence] [--made-by TEXT] FILE.json...
//   epoch_replay --dump-rows OUT.jsonl [--tx-reference BPS] FILE.json...
//
// Each file is replayed on a fresh estimator whose data directory is a new
// temporary folder (nothing of the user's is read or written); with
// --sequence the files are one run of epochs, replayed in order on one
// estimator (what the earlier epochs taught it counts for the later ones). --check compares
// the lines with the record's expected_trace and exits 1 on a difference;
// --write-expected stores them as the expected_trace (and --made-by as the
// record's line on how it was made).
//
// --dump-rows replays the files as one run (as --sequence) and writes every
// feature row set the ranker's picks build, one JSON line per pick, for
// training the ranker (tools/ranker/). An upload epoch whose evaluation made no
// tx pick (its own flood, a flagged counter basis) gets its rows built the
// same way with the reference the run has: the committed rx value, else
// --tx-reference (bytes/s, 0 = none). Before rx commits the evaluation picks
// with no reference (0).
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lineest/analysis/rx_ranker_features.h"
#include "lineest/analysis/tree_model.h"
#include "lineest/analysis/tx_ranker_features.h"
#include "lineest/core/config.h"
#include "lineest/estimator/epoch_record.h"
#include "lineest/estimator/real_estimator.h"

namespace {

enum class Mode { print, check, write_expected };

constexpr const char* kUsage =
    "Usage: epoch_replay [--check | --write-expected] [--sequence] [--made-by TEXT] FILE.json...\n"
    "\n"
    "Replays recorded epochs through the estimator's epoch evaluation (each on a fresh\n"
    "estimator with a temporary data folder; nothing is sent) and prints the trace\n"
    "lines each writes.\n"
    "  --check            Exit 1 when the lines differ from the record's expected_trace.\n"
    "  --write-expected   Store the lines as the record's expected_trace.\n"
    "  --sequence         The files are one run of epochs: replay them in order on one\n"
    "                     estimator (what the earlier ones taught it counts for the later).\n"
    "  --made-by TEXT     With --write-expected: the record's line on how it was made.\n"
    "  --dump-rows OUT    Replay as --sequence and write the ranker's feature rows of\n"
    "                     every pick to OUT, one JSON line per pick (upload epochs\n"
    "                     without a tx pick get theirs built with the run's reference).\n"
    "  --tx-reference BPS With --dump-rows: the rx reference (bytes/s) before rx commits.\n"
    "  --help, -h         Show this text and exit.\n"
    "Exit status: 0, 1 for a difference or an unreadable record, 2 for a usage error.\n";
constexpr int kExitUsage = 2;

int usage(const std::string& why) {
  std::fprintf(stderr, "epoch_replay: %s\n%s", why.c_str(), kUsage);
  return kExitUsage;
}

// A private temporary data directory for one replay, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "epoch_replay_XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The row dump: where it goes and which record is being replayed.
std::FILE* g_dump = nullptr;
std::string g_dump_file;
bool g_dump_saw_tx = false;

void dump_rows(const lineest::RankerRowsSeen& seen) {
  if (g_dump == nullptr || seen.rows == nullptr) return;
  if (seen.tx) g_dump_saw_tx = true;
  const auto& r = *seen.rows;
  nlohmann::json j;
  j["file"] = g_dump_file;
  j["tx"] = seen.tx;
  j["period_us"] = seen.period_us;
  j["rtt_floor_ms"] = seen.rtt_floor_ms;
  j["rx_reference"] = seen.rx_reference;
  j["rates"] = r.rates;
  auto rows = nlohmann::json::array();
  const std::size_t w = static_cast<std::size_t>(seen.row_width);
  for (std::size_t i = 0; i < r.rates.size() && (i + 1) * w <= r.rows.size(); ++i)
    rows.push_back(std::vector<double>(r.rows.begin() + static_cast<std::ptrdiff_t>(i * w),
                                       r.rows.begin() + static_cast<std::ptrdiff_t>((i + 1) * w)));
  j["rows"] = std::move(rows);
  const std::string text = j.dump();
  std::fprintf(g_dump, "%s\n", text.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  Mode mode = Mode::print;
  bool sequence = false;  // one estimator for all files, in order (a run of epochs)
  std::string made_by;
  std::vector<std::string> files;
  std::string dump_path;
  double tx_reference = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--check") == 0) mode = Mode::check;
    else if (std::strcmp(argv[i], "--write-expected") == 0) mode = Mode::write_expected;
    else if (std::strcmp(argv[i], "--sequence") == 0) sequence = true;
    else if (std::strcmp(argv[i], "--made-by") == 0 && i + 1 < argc) made_by = argv[++i];
    else if (std::strcmp(argv[i], "--dump-rows") == 0 && i + 1 < argc) dump_path = argv[++i];
    else if (std::strcmp(argv[i], "--tx-reference") == 0 && i + 1 < argc) tx_reference = std::atof(argv[++i]);
    else if (argv[i][0] == '-') return usage(std::string("unknown option: ") + argv[i]);
    else files.emplace_back(argv[i]);
  }
  if (files.empty()) return usage("no record file given");
  if (!dump_path.empty()) {
    if (mode != Mode::print) return usage("--dump-rows replays only");
    g_dump = std::fopen(dump_path.c_str(), "w");
    if (g_dump == nullptr) {
      std::fprintf(stderr, "%s: cannot write\n", dump_path.c_str());
      return 1;
    }
    sequence = true;
    lineest::set_ranker_row_observer(dump_rows);
  }
  int status = 0;
  std::unique_ptr<ScratchDir> shared_scratch;
  std::unique_ptr<lineest::RealEstimator> shared;
  if (sequence) {
    shared_scratch = std::make_unique<ScratchDir>();
    if (shared_scratch->path().empty() || setenv("TEQO_CONFIG_DIR", shared_scratch->path().c_str(), 1) != 0) {
      std::fprintf(stderr, "cannot make a temporary data directory\n");
      return 1;
    }
    shared = std::make_unique<lineest::RealEstimator>(lineest::Config{});
  }
  for (const auto& file : files) {
    std::string why;
    auto record = lineest::read_epoch_record(file, &why);
    if (!record) {
      std::fprintf(stderr, "%s\n", why.c_str());
      status = 1;
      continue;
    }
    std::vector<std::string> lines;
    if (shared) {
      g_dump_file = file;
      g_dump_saw_tx = false;
      lines = lineest::replay_epoch_record(*shared, *record);
      if (g_dump != nullptr && record->epoch.tx && !g_dump_saw_tx) {
        const double committed = shared->committed_line(0).value;
        lineest::TxRankerStats stats;
        stats.sane = 1;
        (void)lineest::tx_ranker_pick(record->epoch.poll.rx, record->epoch.poll.tx, record->timing.min_rtt_ms,
                                      committed > 0 ? committed : tx_reference, &stats);
      }
    } else {
      ScratchDir scratch;
      if (scratch.path().empty() || setenv("TEQO_CONFIG_DIR", scratch.path().c_str(), 1) != 0) {
        std::fprintf(stderr, "cannot make a temporary data directory\n");
        return 1;
      }
      lineest::RealEstimator estimator(lineest::Config{});
      lines = lineest::replay_epoch_record(estimator, *record);
    }
    std::printf("== %s\n", file.c_str());
    for (const auto& line : lines) std::printf("%s\n", line.c_str());
    if (mode == Mode::check && lines != record->expected_trace) {
      std::fprintf(stderr, "%s: trace differs from the recorded expectation\n", file.c_str());
      status = 1;
    } else if (mode == Mode::write_expected) {
      record->expected_trace = lines;
      if (!made_by.empty()) record->made_by = made_by;
      if (!lineest::write_epoch_record(file, *record)) {
        std::fprintf(stderr, "%s: cannot write\n", file.c_str());
        status = 1;
      }
    }
  }
  if (g_dump != nullptr && std::fclose(g_dump) != 0) status = 1;
  return status;
}

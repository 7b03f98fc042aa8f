/*
 * Builds, completes and writes the JSON report of a run. new_deepcal_report lays down the keys
 * with defaults, append_stage_record adds to them after each handled row, and
 * finish_deepcal_report fills in the closing sections before it writes the file and traces the
 * same text. The aborting path in the driver calls write_deepcal_report directly, so such a report
 * keeps the defaults that no stage replaced. The report itself lives in the context, where stages
 * can write their own sections.
 */
#include "lineest/deepcal/deepcal_report.h"

#include <cstdio>
#include <fstream>

#include "lineest/decisions/shaping_verdict.h"
#include "lineest/deepcal/stage_table.h"
#include "lineest/deepcal/stages.h"
#include "lineest/store/data_files.h"

namespace lineest {
namespace {

constexpr double kBytesPerMiB = 1048576.0;
constexpr int kReportIndent = 1;
constexpr const char* kReportBegin = "[deepcal] report-json: BEGIN ";
constexpr const char* kReportEnd = "\n[deepcal] report-json: END";

std::string known_or_unknown(const std::string& klass) { return is_known_law_name(klass) ? klass : "unknown"; }

}  // namespace

// Keys set here count as present for merge_extra_json, so the options' extra members cannot
// replace them, not even those still null or empty.
nlohmann::json new_deepcal_report(double now_s, double cap_b) {
  nlohmann::json r = nlohmann::json::object();
  r["deepcal_version"] = kDeepCalVersion;
  r["app_version"] = kDeepCalAppVersion;
  r["app_build"] = kDeepCalAppBuild;
  r["t"] = now_s;
  r["host"] = {{"os_build", nullptr}, {"locale", nullptr}, {"elevated", nullptr}, {"os", nullptr},
               {"pktmon_present", nullptr}};
  r["adapters"] = nlohmann::json::array();
  r["gateway"] = nlohmann::json::object();
  r["flags"] = {{"cgn", false}, {"vpn", false}, {"ipv6_dslite_hint", false}, {"busy_at_start", false}};
  r["budget"] = {{"cap_b", static_cast<long long>(cap_b)}, {"spent_tx_b", 0}, {"spent_rx_b", 0}};
  r["stages"] = nlohmann::json::array();
  r["matrix_cell"] = {{"nic", ""}, {"line", "unknown"}, {"campaign_match", ""}};
  r["arming"] = nlohmann::json::array();
  return r;
}

// Stages can write to the report, so its shape is checked again here: indexing by key into a JSON
// value that is neither an object nor null would throw.
void append_stage_record(nlohmann::json& report, const StageResult& result) {
  if (!report.is_object()) report = nlohmann::json::object();
  if (!report.contains("stages") || !report["stages"].is_array()) report["stages"] = nlohmann::json::array();
  report["stages"].push_back({{"id", result.id},
                              {"status", to_string(result.status)},
                              {"reason", result.reason},
                              {"cost_tx_b", result.cost_tx_b},
                              {"cost_rx_b", result.cost_rx_b},
                              {"elapsed_s", result.elapsed_s},
                              {"data", result.data}});
}

// The first writer wins: an extra "adapters" is ignored because the new report already has that
// key, while an unused key is copied. Extra that is not an object is dropped.
void merge_extra_json(nlohmann::json& report, const nlohmann::json& extra) {
  if (!extra.is_object()) return;
  if (!report.is_object()) report = nlohmann::json::object();
  for (const auto& [key, value] : extra.items()) {
    if (!report.contains(key)) report[key] = value;
  }
}

std::string nic_law_pair_text(const NicFp& fp) {
  return known_or_unknown(fp.pkt_law.klass) + "/" + known_or_unknown(fp.byte_law.klass);
}

nlohmann::json matrix_cell_json(DeepCalContext& context) {
  const double bp = context.burst_pass.bps;
  const double ref = context.tx_ref_bps;
  return {{"nic", nic_law_pair_text(context.nic_fp)},
          {"line", bp > 0 && ref > 0 ? shaping_verdict_name(bp, ref) : "unknown"},
          {"campaign_match", ""}};
}

// An explicit path wins. Otherwise the file goes beside the store, with either slash accepted as
// separator: "/data/x.json" gives "/data/deepcal_report.json", and a bare file name gives
// "./deepcal_report.json". The name used for background runs is not chosen here, so it has to come
// in through report_path.
std::string deepcal_report_path(const DeepCalOptions& options) {
  if (!options.report_path.empty()) return options.report_path;
  const std::string store = line_store_path();
  const std::size_t cut = store.find_last_of("\\/");
  const std::string dir = store.empty() || cut == std::string::npos ? "." : store.substr(0, cut);
  return dir + "/" + kDeepCalReportName;
}

std::string deepcal_report_text(const nlohmann::json& report) {
  // The replace handler puts a substitute character where a string is not valid UTF-8. The default
  // handler would throw, and stage reasons can carry arbitrary exception text.
  return report.dump(kReportIndent, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string write_deepcal_report(const DeepCalOptions& options, const nlohmann::json& report) {
  const std::string path = deepcal_report_path(options);
  // Binary mode keeps newlines untranslated, so the file holds the same bytes as the text given to
  // the trace.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (f) {
    const std::string text = deepcal_report_text(report);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  return path;
}

void print_report_json(DeepCalContext& context, const std::string& path) {
  // The end marker starts with a newline because the dumped text has none at its end; that puts
  // the marker on a line of its own.
  context.log_block(kReportBegin + path, deepcal_report_text(context.report) + kReportEnd);
}

void finish_deepcal_report(DeepCalContext& context, double started_s) {
  nlohmann::json& r = context.report;
  r["budget"]["spent_tx_b"] = context.spent_tx_b;
  r["budget"]["spent_rx_b"] = context.spent_rx_b;
  // The conditional yields a copy, not a reference into the report, so replacing the section below
  // does not disturb it.
  const nlohmann::json& cell = r.contains("matrix_cell") ? r["matrix_cell"] : nlohmann::json();
  const bool campaign = cell.is_object() && cell.contains("campaign_match") && cell["campaign_match"].is_string() &&
                        !cell["campaign_match"].get<std::string>().empty();
  // A cell with a non-empty campaign match is kept; any other is rebuilt from the context. This
  // runs before the merge, so the key exists by then and extra cannot supply it.
  if (!campaign) r["matrix_cell"] = matrix_cell_json(context);
  merge_extra_json(r, context.options.extra);
  const LineRecord& rec = context.line_record();
  // Set after the merge, so the computed section replaces an extra member of the same name.
  r["bucket_symmetry"] = deepcal_summary_json(rec.burst_pass, rec.tx_cbs, rec.router_fifo);
  const std::string path = write_deepcal_report(context.options, r);
  if (context.callbacks.log) {
    char line[1024];
    std::snprintf(line, sizeof line, "[deepcal] done: report=%s total tx=%.1fMB rx=%.1fMB elapsed=%ds",
                  path.c_str(), context.spent_tx_b / kBytesPerMiB, context.spent_rx_b / kBytesPerMiB,
                  static_cast<int>(context.wall_seconds() - started_s));
    context.callbacks.log(line);
  }
  print_report_json(context, path);
}

// Also runs for aborted runs, where slots that no stage reached keep their defaults. The statuses
// are cleared first so that a reused outcome does not keep those of an earlier run, and they
// follow the order in which rows were handled.
void fill_deepcal_outcome(const DeepCalContext& context, DeepCalOutcome& outcome) {
  outcome.overflow_bps = context.overflow_bps;
  outcome.ktrain_bps = context.ktrain_bps;
  outcome.regime_for = context.regime_for;
  outcome.t = context.tx_ball_t;
  outcome.ktrain_t = context.ktrain_t;
  outcome.stage_statuses.clear();
  for (const auto& r : context.results) outcome.stage_statuses.emplace_back(r.id, to_string(r.status));
}

}  // namespace lineest

// The deep calibration report: one JSON object per run (identity and budget,
// host and network facts, one record per stage handled, summary sections at the
// end, the reason of an abort), written to deepcal_report.json (background
// runs: deepcal_background.json) with sorted keys and an indent of one blank,
// and printed into the trace at the end of a completed run.
#pragma once

#include <string>

#include "lineest/deepcal/deepcal.h"

namespace lineest {

inline constexpr const char* kDeepCalAppVersion = "0.9";
inline constexpr int kDeepCalAppBuild = 2112;

// The report as it stands before the first stage.
nlohmann::json new_deepcal_report(double now_s, double cap_b);
void append_stage_record(nlohmann::json& report, const StageResult& result);
// Copies members of extra the report does not have yet.
void merge_extra_json(nlohmann::json& report, const nlohmann::json& extra);
// "<pkt law>/<byte law>", an unknown law name written "unknown".
std::string nic_law_pair_text(const NicFp& fp);
nlohmann::json matrix_cell_json(DeepCalContext& context);
// The path the report goes to for these options.
std::string deepcal_report_path(const DeepCalOptions& options);
// The report text as written: indent 1, UTF-8 kept, no trailing newline.
std::string deepcal_report_text(const nlohmann::json& report);
// Writes (truncating) and returns the path; a file that cannot be opened is skipped.
std::string write_deepcal_report(const DeepCalOptions& options, const nlohmann::json& report);
void print_report_json(DeepCalContext& context, const std::string& path);
// Completes the report of a finished run, writes it and traces the end.
void finish_deepcal_report(DeepCalContext& context, double started_s);
// Fills the outcome from the context.
void fill_deepcal_outcome(const DeepCalContext& context, DeepCalOutcome& outcome);

}  // namespace lineest

// One trace line, once per process and direction, when a built-in ranker model
// is not in use (not in this build, or refused when it was built): its picks
// then all abstain, and the trace says why instead of repeating it each epoch.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "lineest/analysis/tree_model.h"

namespace lineest {

// The line for a model in this state; empty when the model loaded.
inline std::string ranker_model_trace_text(bool tx, const BuiltinModelStatus& st) {
  if (st.state == BuiltinModelState::loaded) return {};
  const std::string dir = tx ? "tx" : "rx";
  std::string text = "ranker: built-in " + dir + " model " + to_string(st.state);
  if (!st.error.empty()) text += " (" + st.error + ")";
  return text + "; " + dir + " picks abstain";
}

template <typename Log>
void trace_ranker_model_once(bool tx, Log&& log) {
  static std::once_flag rx_once;
  static std::once_flag tx_once;
  std::call_once(tx ? tx_once : rx_once, [&] {
    const std::string text = ranker_model_trace_text(tx, tx ? tx_tree_model_status() : rx_tree_model_status());
    if (!text.empty()) log(std::string_view(text));
  });
}

}  // namespace lineest

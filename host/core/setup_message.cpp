// Applying the page's settings record to the estimator's settings.
#include "host/core/setup_message.h"

#include <cmath>
#include <limits>

#include "host/core/host_json.h"
#include "lineest/base/flood_host.h"
#include "lineest/core/option_check.h"
#include "lineest/core/setup.h"

using nlohmann::json;

namespace {

// The ranges of the setup screen's number fields.
constexpr double kNoUpperBound = std::numeric_limits<double>::max();
// Upper limit for the two line speeds, used only when the estimator has no range of its own for
// the key.
constexpr double kLineRateMaxMbit = 100000.0;  // "Download/Upload speed" fields: 0..100000
constexpr int kMaxUdpHopsLow = 2;               // "Max UDP hops": 2..8
constexpr int kMaxUdpHopsHigh = 8;
constexpr int kLanFloorRxMaxKbit = 5000;  // the estimator's caps of the LAN floors
constexpr int kLanFloorTxMaxKbit = 1000;

// A number the setup screen sends: within the range settings.json takes at
// the next start (the command-line option's), else unchanged.
void ReadNumber(const json& in, const char* key, double low, double high, double& field) {
  // The current value is the fallback, so an absent or mistyped key yields the field's own value
  // and the steps below cannot change it.
  const double value = JNum(in, key, field);
  if (!std::isfinite(value)) return;
  // The estimator's range for the key takes precedence; low and high count only for a key without
  // one. Either way a value outside is dropped, not clamped.
  if (const auto range = lineest::setting_range(key)) {
    if (lineest::in_option_range(value, *range)) field = value;
  } else if (value >= low && value <= high) {
    field = value;
  }
}

void ReadBool(const json& in, const char* key, bool& field) { field = JBool(in, key, field); }

// Present key: its string, or "" for any other type; absent key: unchanged.
void ReadClearableString(const json& in, const char* key, std::string& field) {
  // The contains test tells an absent key from a mistyped one, which JStr alone would both turn
  // into "". So a null or a number sent for the key clears the field.
  if (in.is_object() && in.contains(key)) field = JStr(in, key, "");
}

// Needs low <= high. Unlike ReadNumber, it pulls an outside value to the nearest bound instead of
// dropping it.
int ClampInt(int value, int low, int high) { return value < low ? low : (value > high ? high : value); }

}  // namespace

bool IsDocumentationFloodHost(const std::string& text) { return lineest::is_documentation_flood_host(text); }

lineest::Setup ApplySetupMessage(const json& incoming, const lineest::Setup& current) {
  // From here on the readers see an object; a null, an array or a string becomes an empty one, and
  // then they find no keys.
  const json in = incoming.is_object() ? incoming : json::object();
  // Starts from a full copy, so a setting that no line below reads passes through as it was. A new
  // setting needs its own line here before the page can change it.
  lineest::Setup s = current;
  ReadNumber(in, "trigger_mbit", 0, kNoUpperBound, s.trigger_mbit);
  ReadBool(in, "hwm", s.hwm);
  ReadNumber(in, "auto_rx_burst_min", 0, kNoUpperBound, s.auto_rx_burst_min);
  ReadNumber(in, "auto_tx_burst_min", 0, kNoUpperBound, s.auto_tx_burst_min);
  ReadBool(in, "fine_onset", s.fine_onset);
  ReadBool(in, "shared_derate", s.shared_derate);
  {
    const double hops = JNum(in, "max_udp_hops", s.max_udp_hops);
    if (std::isfinite(hops)) {
      // The range is tested after rounding: 8.4 becomes 8 and is taken, 8.5 becomes 9 and leaves
      // the current value in place.
      const int rounded = RoundToInt(hops);
      if (rounded >= kMaxUdpHopsLow && rounded <= kMaxUdpHopsHigh) s.max_udp_hops = rounded;
    }
  }
  ReadNumber(in, "share_idle_secs", 0, kNoUpperBound, s.share_idle_secs);
  ReadNumber(in, "ping_active_secs", 0, kNoUpperBound, s.ping_active_secs);
  {
    const std::string host = JStr(in, "flood_host", "");
    // An empty or refused host leaves the current one, so unlike the clearable strings below, this
    // setting cannot be emptied from the page.
    if (!host.empty() && IsDocumentationFloodHost(host)) s.flood_host = host;
  }
  ReadNumber(in, "backoff_max_secs", 0, kNoUpperBound, s.backoff_max_secs);
  ReadNumber(in, "backoff_quiet_secs", 0, kNoUpperBound, s.backoff_quiet_secs);
  ReadBool(in, "upnp", s.upnp);
  ReadBool(in, "lan_veto", s.lan_veto);
  ReadClearableString(in, "lan_ignore_list", s.lan_ignore_list);
  ReadClearableString(in, "lan_veto_list", s.lan_veto_list);
  ReadBool(in, "lan_veto_neighbour", s.lan_veto_neighbour);
  ReadBool(in, "rx_sat_guard", s.rx_sat_guard);
  ReadBool(in, "background_cal", s.background_cal);
  ReadBool(in, "metered_large", s.metered_large);
  ReadBool(in, "wifi_drain_guard", s.wifi_drain_guard);
  ReadBool(in, "wifi_signal_gate", s.wifi_signal_gate);
  ReadBool(in, "etw_elevate", s.etw_elevate);
  // The LAN floors are clamped, not dropped: 7000 becomes 5000, -5 becomes 0 and 499.5 becomes
  // 500. The fallback goes through the same steps, so a current value above the cap is lowered
  // even when the key is absent.
  s.lan_ignore_below_rx_kbit =
      ClampInt(RoundToInt(JNum(in, "lan_ignore_below_rx_kbit", s.lan_ignore_below_rx_kbit)), 0, kLanFloorRxMaxKbit);
  s.lan_ignore_below_tx_kbit =
      ClampInt(RoundToInt(JNum(in, "lan_ignore_below_tx_kbit", s.lan_ignore_below_tx_kbit)), 0, kLanFloorTxMaxKbit);
  // The four line descriptions can be emptied by the page: sending "" stores "", while leaving the
  // key out keeps the old text.
  ReadClearableString(in, "line_isp", s.line_isp);
  ReadClearableString(in, "line_tech", s.line_tech);
  ReadClearableString(in, "line_src", s.line_src);
  ReadClearableString(in, "line_month", s.line_month);
  ReadNumber(in, "line_down_mbit", 0, kLineRateMaxMbit, s.line_down_mbit);
  ReadNumber(in, "line_up_mbit", 0, kLineRateMaxMbit, s.line_up_mbit);
  return s;
}

json SetupRecordJson(const lineest::Setup& setup) {
  json record = lineest::settings_json(setup);
  // Added after the settings record is built. ApplySetupMessage reads the same key back, so the
  // page can return the record with this switch in it.
  record["shared_derate"] = setup.shared_derate;  // not stored in settings.json, but shown
  return record;
}

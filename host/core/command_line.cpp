// Command-line scan, entry decision and help text of the program.
#include "host/core/command_line.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "lineest/os/packet_capture.h"
#include "senders_table.h"  // generated from ui/senders.js

namespace {

// Numbers the help text quotes, so they follow the program's constants.
constexpr int kDeepCalStageCount = 15;          // stages of the deep calibration battery
constexpr int kDeepCalDefaultBudgetMb = 300;    // default data cap of a deep calibration
// The help text puts the automatic download floor at 0.5 % of the receive link speed, so a 1
// Gbit/s card just reaches this cap: 1000000 kbit/s * 0.005 = 5000.
constexpr int kLanFloorRxCapKbps = 5000;        // cap of the LAN download floor
// The upload share is 0.1 %, so a 1 Gbit/s transmit link just reaches this lower cap as well:
// 1000000 kbit/s * 0.001 = 1000.
constexpr int kLanFloorTxCapKbps = 1000;        // cap of the LAN upload floor
constexpr int kUsageDumpDefaultS = 60;          // on-demand usage dump: default length
constexpr int kUsageDumpMaxS = 600;             //   longest length
constexpr int kUsageDumpDelayS = 3;             //   delay after start

constexpr int kUiWatchdogDefaultMs = 30000;     // page never said "ui-ready": start headless
// Fifteen decimal digits give at most 999999999999999, far inside the range of long long, so the
// strtoll in UiWatchdogPeriodMs cannot overflow on a text this limit lets through. Raising it past
// 18 would end that guarantee.
constexpr std::size_t kUiWatchdogMaxChars = 15;

// Folds only A-Z, by adding 32 ('O' is 79, 'o' is 111), and compares other bytes as they are, so
// the result does not depend on the locale. The length check comes first because the loop indexes
// b with a's length.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const unsigned char x = static_cast<unsigned char>(a[i]);
    const unsigned char y = static_cast<unsigned char>(b[i]);
    if ((x >= 'A' && x <= 'Z' ? x + 32 : x) != (y >= 'A' && y <= 'Z' ? y + 32 : y)) return false;
  }
  return true;
}

// Where this program finds the capture helper (beside it after an install under
// any prefix), or the first place it looks when there is none.
std::string CaptureHelperPlace() {
  const std::string path = lineest::os::capture_helper_path();
  // The place is returned in both cases, so a user without the helper still learns where it
  // belongs. The result lands in the middle of a help sentence, right before its full stop, and
  // therefore must stay a short phrase without a line break.
  return lineest::os::read_capture_group_facts(path).helper_installed ? path : path + " (not installed)";
}

// The numbers become std::string first because adding an int to a string literal would move the
// pointer instead of printing the number. Neighbouring literals join before any + applies, so a
// value placed inside the text needs a + on both sides. Only the values named here come from
// constants; other defaults, such as the 240 and 120 quiet minutes, are plain text and must be
// edited by hand when the behaviour changes.
std::string BuildHelpText() {
  const std::string stages = std::to_string(kDeepCalStageCount);
  const std::string budget = std::to_string(kDeepCalDefaultBudgetMb);
  const std::string rx_cap = std::to_string(kLanFloorRxCapKbps);
  const std::string tx_cap = std::to_string(kLanFloorTxCapKbps);
  const std::string dump_def = std::to_string(kUsageDumpDefaultS);
  const std::string dump_max = std::to_string(kUsageDumpMaxS);
  const std::string dump_delay = std::to_string(kUsageDumpDelayS);
  std::string t;
  t += "Teqo Ledrix - the real download and upload speed of your internet line, on your desktop.\n"
       "It learns mostly from the traffic you make anyway and adds short measurements of its\n"
       "own; the table at the end says what they send.\n"
       "\n"
       "Usage: teqo_ledrix [options]\n"
       "\n"
       "Host / app options:\n"
       "  --help, -h, -?            Show this help and exit.\n"
       "  --clear                   Wipe the persisted line store (trace.txt is kept), then run.\n"
       "                            The old store is moved to the Trash, not deleted.\n"
       "  --re-fingerprint          Force the startup NIC delivery-law probe to re-run, ignoring\n"
       "                            the freshness cache (diagnostic). --no-nic-fingerprint wins.\n"
       "  --tx-exercise [...]       Run the active uplink probe in the console, then exit.\n"
       "  --deep-cal                Run the Deep Calibration battery in the console, then exit\n"
       "                            (" + stages + " diagnostic stages; trace lines + deepcal_report.json).\n"
       "  --deep-cal-budget-mb N    Deep-cal hard data cap in MB (default " + budget + ").\n"
       "  --shape                   Print whether Veltrac is installed and whether its\n"
       "                            traffic shaper is on, then exit (read-only).\n"
       "  --set-shape on|off        Set Veltrac's traffic shaper PERSISTENTLY\n"
       "                            (vtc gset shape=N -save), print the result, then exit.\n"
       "  --no-veltrac              Do not look for Veltrac at all (no status row, no\n"
       "                            trace line, no vtc run).\n"
       "\n"
       "Setup knobs (also editable in-app; override the persisted settings):\n"
       "  --trigger-mbit N          Activity threshold to arm a probe (Mbit/s; default 8).\n"
       "  --hwm                     Persist the historic rx/tx high-water-mark floor.\n"
       "                            Always on while the advanced (per-flow) tier measures.\n"
       "  --auto-rx-burst-min N     Automatic rx burst after N quiet minutes without a\n"
       "                            measured rx line (default 240; 0 = off).\n"
       "  --auto-tx-burst-min N     Automatic tx burst after N quiet minutes without a\n"
       "                            measured tx line (default 120; 0 = off).\n"
       "                            Neither fires on a metered connection unless Setup\n"
       "                            allows large measurements there.\n"
       "  --fine-onset              High-rate slow-start onset capture.\n"
       "  --shared-derate           Down-weight commits while the line is shared (default off).\n"
       "  --share-idle-secs N       Shared-line idle-probe cadence (s; default 10; 0 = off).\n"
       "  --ping-active-secs N      Monitor-off: keep 1 Hz ping this long after traffic (s; default 20).\n"
       "  --flood-host IP           Full-TTL UDP flood sink (default 192.0.2.1; TEST-NET-1).\n"
       "  --upnp / --no-upnp        UPnP IGD WAN meter (default on).\n"
       "  --lan-veto / --no-lan-veto        Hold line raises while a LAN-to-LAN transfer runs\n"
       "                            (default on).\n"
       "  --lan-ignore-list LIST    LAN peers that must NOT hold a raise. Comma-separated;\n"
       "                            each entry IP, :port, IP:port or [v6]:port (e.g. \":3389\").\n"
       "  --lan-veto-list LIST      LAN peers that ALWAYS hold a raise, even ones the route\n"
       "                            classifier ignores (e.g. a share on the router itself).\n"
       "                            Same grammar; wins over --lan-ignore-list.\n"
       "  --lan-veto-neighbour / --no-lan-veto-neighbour        Exclude LAN peers whose ARP/ND\n"
       "                            entry is stale, i.e. that moved no recent packets (default on).\n"
       "  --background-cal / --no-background-cal        Acquire deep-cal's router-FIFO Q\n"
       "                            and tx CBS knee on quiet windows, with no Deep Calibration\n"
       "                            click (default on; never on a metered connection; what it\n"
       "                            sends: the table below).\n"
       "  --rx-sat-guard / --no-rx-sat-guard        Require a queueing fingerprint before an rx\n"
       "                            line-class raise commits (default on).\n"
       "  --wifi-drain-guard / --no-wifi-drain-guard        Hold raises while a Wi-Fi seat shows\n"
       "                            AP-drain evidence (default on; inert on a wired seat).\n"
       "  --wifi-signal-gate / --no-wifi-signal-gate        Hold raises while a Wi-Fi seat's signal\n"
       "                            is poor (default on; inert on a wired seat).\n"
       "  --flow-capture / --no-flow-capture        Consent to the per-flow capture measurement tier\n"
       "                            (the helper teqo-capture; default on). Consent alone never prompts:\n"
       "                            the pkexec dialog needs an explicit click in Setup.\n"
       "                            --no-flow-capture touches nothing at all (no gid check, no group\n"
       "                            lookup, no packet capture). Old names: --etw-elevate /\n"
       "                            --no-etw-elevate.\n"
       "                            The helper is looked for at " + CaptureHelperPlace() + ".\n"
       "  --lan-ignore-below-rx-kbit N   LAN DOWNLOAD traffic slower than this is background\n"
       "                            chatter and never holds a download line raise (kbit/s).\n"
       "                            0 = decide automatically, which is NOT the same as off;\n"
       "                            there is no way to switch the floor off. Automatic means\n"
       "                            0.5 % of the network card's receive link speed -- the\n"
       "                            floor is a fraction of the LAN, not of the Internet line,\n"
       "                            and each direction uses its OWN link speed (on Wi-Fi the\n"
       "                            card receives and sends at different rates). Download\n"
       "                            floor\n"
       "                            capped at " + rx_cap + " kbit/s.\n"
       "  --lan-ignore-below-tx-kbit N   The same for LAN UPLOAD traffic; automatic means\n"
       "                            0.1 % of the network card's transmit link speed. Upload\n"
       "                            floor capped\n"
       "                            at " + tx_cap + " kbit/s -- tighter because uplinks are typically far slower,\n"
       "                            so the same absolute floor would be a far larger share of\n"
       "                            the line. Once a line has been MEASURED (not merely\n"
       "                            estimated) either floor is additionally capped at 13 % of\n"
       "                            it, so a floor can never be large enough to switch the\n"
       "                            protection off. Both are inert until per-flow byte\n"
       "                            accounting exists.\n"
       "\n"
       "Estimator tuning (advanced):\n"
       "  --burst N  --cooldown N  --rx-conf N  --tx-conf N  --iface N\n"
       "  --hwm-fresh-days N  --sat-probe-host IP  --sat-ttls a,b,c  --sat-gate\n"
       "  --sat-rtt-sigmas N  --sat-rtt-min-infl-ms N  --base-poll-hz N\n"
       "  --hwm-halflife-days N     A second name of --hwm-fresh-days: days a stored line stays fresh.\n"
       "  --no-corroborate-commit   Disable the agreement/fallback commit paths (ON by default;\n"
       "                            --corroborate-commit kept as an accepted no-op).\n"
       "  --share-busy-hz N  --share-busy-secs N  --share-recompare-secs N  --share-sigmas N\n"
       "  --no-probes               Skip all active rx/tx network probes and send nothing (counter-poll only).\n"
       "\n"
       "Usage dumps (opt-in, \"share pseudonymized usage data\"):\n"
       "  --usage-dump-now[=SECS]   Record a usage dump of SECS seconds (default " + dump_def +
       ", at most " + dump_max + ")\n"
       "                            " + dump_delay + " s after start and upload it when done: the live check of the\n"
       "                            dump pipeline. Still needs the consent checkbox; skips the\n"
       "                            daily schedule and the server's quota, and records on a\n"
       "                            metered connection too; but the UPLOAD still waits for an\n"
       "                            unmetered one unless Setup allows large transfers there.\n"
       "\n"
       "What it sends on your line, at its worst (the README says more):\n"
       "  Echo bursts to the router, TTL-limited probes and pings to the provider's first\n"
       "  hops and to 1.1.1.1, 9.9.9.9 and 208.67.222.222, and upload floods to 192.0.2.1\n"
       "  (a documentation address: dropped past your uplink) through the default gateway.\n"
       "\n";
  // The table has to stay last: the introduction promises it "at the end" and --background-cal
  // refers to it as "below". SendersTable() returns the same constant, so the two texts cannot
  // drift apart.
  t += kSendersTableText;
  return t;
}

}  // namespace

// Returns string literals, so the caller may keep the pointer and must not free it. The switch has
// no default label, which lets a compiler warn when a new EntryMode gets no name here.
const char* to_string(EntryMode mode) {
  switch (mode) {
    case EntryMode::group_change: return "group_change";
    case EntryMode::help: return "help";
    case EntryMode::set_shape_bad_value: return "set_shape_bad_value";
    case EntryMode::shape: return "shape";
    case EntryMode::tx_exercise: return "tx_exercise";
    case EntryMode::deep_cal: return "deep_cal";
    case EntryMode::widget: return "widget";
  }
  // Reached only by a value outside the enumerators, for example one made by a cast.
  return "?";
}

// Only records what was given; which option wins is left to DecideEntryMode, so the order of the
// arguments does not choose the mode. Names match exactly and with case. Unknown elements are
// skipped without an error, and with no arguments every flag stays false, which ends as the
// widget.
CommandLineFlags ScanCommandLine(const std::vector<std::string>& args) {
  CommandLineFlags f;
  // Pass 1: the elevated group change decides alone.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The Linux names, and the names the grant road had first (kept as aliases).
    if (a == "--grant-capture-group" || a == "--grant-etw-group") f.grant = true;
    else if (a == "--revoke-capture-group" || a == "--revoke-etw-group") f.revoke = true;
    else if (a == "--etw-user-sid" && i + 1 < args.size()) f.user_sid = args[i + 1];
  }
  // Pass 2: everything else; flags accumulate and are never cleared.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--tx-exercise") f.tx_exercise = true;
    if (a == "--deep-cal") f.deep_cal = true;
    if (a == "--shape") f.shape = true;
    if (a == "--set-shape") {
      // When --set-shape is the last element there is nothing to read after it; the default string
      // matches no accepted value and ends in the bad-value branch. The index is not advanced, so
      // "--set-shape --help" sets both set_shape_bad and help, and DecideEntryMode then shows the
      // help.
      const std::string value = i + 1 < args.size() ? args[i + 1] : std::string();
      // Only the words ignore case: "ON" and "On" pass, while "true" or "01" count as bad values.
      if (EqualsNoCase(value, "on") || value == "1") {
        f.set_shape = true;
        f.set_shape_on = true;
      } else if (EqualsNoCase(value, "off") || value == "0") {
        // set_shape is needed beside set_shape_on because false is also the latter's initial
        // value: the pair tells "off was asked for" from "the option was not given". With the
        // option repeated, the last valid value stands.
        f.set_shape = true;
        f.set_shape_on = false;
      } else {
        // A later valid value does not clear this: "--set-shape maybe --set-shape on" leaves both
        // set_shape and set_shape_bad true, and the bad value wins in DecideEntryMode, so the
        // shaper mode is not chosen from a half-understood command line.
        f.set_shape_bad = true;
      }
    }
    if (a == "--help" || a == "-h" || a == "-?") f.help = true;
  }
  return f;
}

// Reduces flags that may be set together to one mode by testing them in a fixed order. The order
// is the rule here, so moving a line changes what a combined command line does: "--deep-cal
// --help" gives help, whichever comes first.
EntryMode DecideEntryMode(const CommandLineFlags& f) {
  // Grant and revoke share one mode, which does not say which of them was asked for; that remains
  // in the flags.
  if (f.grant || f.revoke) return EntryMode::group_change;
  if (f.help) return EntryMode::help;
  // Must precede the shape test: "--shape --set-shape maybe" would otherwise pass as a plain shape
  // request and the wrong value would go unreported.
  if (f.set_shape_bad) return EntryMode::set_shape_bad_value;
  // Reading and setting share this mode too; set_shape tells them apart and set_shape_on holds the
  // wanted state.
  if (f.shape || f.set_shape) return EntryMode::shape;
  // Tested before deep_cal, so giving both options selects the uplink exercise alone.
  if (f.tx_exercise) return EntryMode::tx_exercise;
  if (f.deep_cal) return EntryMode::deep_cal;
  // Also the result for options this scan does not know, since they set no flag.
  return EntryMode::widget;
}

const char* HelpText() {
  // Built on the first call, with initialization that C++ makes thread-safe, and not changed
  // afterwards, so the returned pointer stays valid between calls. The helper's installed state is
  // fixed at that moment too: installing it later does not alter the text in this process.
  static const std::string text = BuildHelpText();
  return text.c_str();
}

const char* SendersTable() { return kSendersTableText; }

// Falls back to the default for unusable text instead of reporting an error, so the result is
// always at least 1.
int UiWatchdogPeriodMs(const char* env_text) {
  if (env_text == nullptr) return kUiWatchdogDefaultMs;
  const std::size_t len = std::strlen(env_text);
  // Counts characters, not digits, so leading blanks and zeros use up the limit. A 16-character
  // number gives the default of 30000, not the largest period.
  if (len < 1 || len > kUiWatchdogMaxChars) return kUiWatchdogDefaultMs;
  errno = 0;
  // Reads the leading number and ignores what follows: "500ms" gives 500. Text without a leading
  // number gives 0, and "0x10" stops after its 0; both fall to the default below, as does "-5".
  long long v = std::strtoll(env_text, nullptr, 10);
  if (v < 1) return kUiWatchdogDefaultMs;
  // Clamped before the narrowing cast, which could otherwise yield a negative or unrelated period:
  // "3000000000" becomes 2147483647.
  if (v > INT_MAX) v = INT_MAX;  // a 32-bit long saturates the same way
  return static_cast<int>(v);
}

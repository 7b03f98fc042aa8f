// Program entry: one executable is the desktop widget and a set of console tools.
// The command line decides, before any window exists, which one thing this process
// does; every console mode prints to standard output and returns its exit code,
// only the widget opens a display.
#include <gtk/gtk.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "host/core/command_line.h"
#include "host/core/host_files.h"
#include "host/core/shaper_command.h"
#include "host/bridge/bridge_glue.h"
#include "host/desktop_launch.h"
#include "host/host_window.h"
#include "lineest/os/env.h"
#include "lineest/os/file_append.h"
#include "lineest/core/config.h"
#include "lineest/core/option_check.h"
#include "lineest/base/cancel.h"
#include "lineest/core/estimator.h"
#include "lineest/deepcal/deepcal.h"
#include "lineest/netenv/flood_route.h"
#include "lineest/probes/tx_exercise.h"
#include "lineest/capture/capture_access.h"
#include "lineest/store/data_files.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;   // failed group change, bad value, missing tool, aborted run

void PrintToConsole(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

// ---- "--grant-capture-group" / "--revoke-capture-group" (aliases: the -etw- names) ----
// The elevated child of the grant road (started through pkexec): adds or removes
// the user pkexec names (PKEXEC_UID) to the capture group; a grant
// wins when both are given. No text; code 0 on success, 1 otherwise.
int RunGroupChange(const CommandLineFlags& flags) {
  return lineest::set_capture_group_membership(flags.grant) ? kExitOk : kExitFailed;
}

// ---- "--deep-cal" ----
std::string g_console_trace_path;

void OnConsoleSignal(int) { lineest::set_cancel_requested(true); }

// A flood that reaches the end host goes only to a documentation address whose
// route leaves through the default gateway; a refusal says why.
lineest::FloodPermit ToolFloodPermit() {
  return [](const std::string& host) {
    lineest::FloodTargetGuard guard([](const std::string& line) { std::printf("%s\n", line.c_str()); });
    return guard.allow(host);
  };
}

// ---- "--tx-exercise" ----
// The console uplink probe tool. A flood or burst that reaches the end host goes
// only to a sink the flood check accepts.
int RunTxExercise(const std::vector<std::string>& args) {
  std::signal(SIGINT, OnConsoleSignal);
  std::signal(SIGTERM, OnConsoleSignal);
  const int code = lineest::tx_exercise_main(args, ToolFloodPermit());
  std::fflush(stdout);
  return code;
}


std::string ClockNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char clock[16];
  std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
  return clock;
}

void WriteConsoleTrace(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  // Appended as the estimator appends: a regular file only, never waiting on a FIFO.
  (void)lineest::os::append_to_file(g_console_trace_path, line);
}

void ConsoleTraceLine(const std::string& text) { WriteConsoleTrace("[" + ClockNow() + "] " + text + "\n"); }

// A header line and a block written as it is (its lines without time stamps).
void ConsoleTraceBlock(const std::string& header, const std::string& block) {
  WriteConsoleTrace("[" + ClockNow() + "] " + header + "\n" + block + "\n");
}

int RunDeepCalConsole(const lineest::Config& config) {
  const std::string store = lineest::line_store_path();
  const std::size_t cut = store.find_last_of('/');
  const std::string data_dir = store.empty() || cut == std::string::npos ? "." : store.substr(0, cut);
  g_console_trace_path = data_dir + "/trace.txt";
  lineest::DeepCalOptions options;
  options.flood_host = config.flood_host;
  options.probe_host = config.sat_probe_host;
  options.budget_mb = config.deep_cal_budget_mb_given && config.deep_cal_budget_mb > 0 ? config.deep_cal_budget_mb
                                                                                         : options.budget_mb;
  options.organic_window_s = 90.0;
  options.report_path = data_dir + "/" + lineest::kDeepCalReportName;
  options.rx_sat_guard = config.rx_sat_guard;
  options.rx_sat_guard_enforce = config.rx_sat_guard_enforce;
  options.extra = nlohmann::json::object();
  lineest::DeepCalCallbacks callbacks;
  callbacks.log = ConsoleTraceLine;
  callbacks.log_block = ConsoleTraceBlock;
  callbacks.progress = [](int, const std::string&) {};
  callbacks.cancelled = [] { return lineest::cancel_requested(); };
  lineest::DeepCalSystem system;
  // A flood goes only to a sink the flood check accepts; a refusal is traced once.
  auto guard = std::make_shared<lineest::FloodTargetGuard>(ConsoleTraceLine);
  system.flood_permit = [guard](const std::string& host) { return guard->allow(host); };
  return lineest::run_deepcal(options, callbacks, nullptr, std::move(system));
}

int RunDeepCal(const std::vector<std::string>& args) {
  struct sigaction sa {};
  sa.sa_handler = OnConsoleSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // The survey targets are checked as the widget and the console driver check them.
  if (const std::string fault = lineest::environment_error(lineest::os::env_value); !fault.empty()) {
    std::fprintf(stderr, "teqo_ledrix: %s\n", fault.c_str());
    return 2;
  }
  const lineest::Config config =
      lineest::parse_config(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));
  return RunDeepCalConsole(config);
}

// ---- the widget ----
// A command line the estimator could only misread (an unknown option, a value
// that is no value of its option), or an environment value it could only
// misread (a TEQO_PATH_PROBE_TARGETS entry that is no unicast IPv4 address), is
// refused before anything starts, as the console driver refuses it; so is a
// start without a display.
constexpr int kExitUsage = 2;

int RunWidgetEntry(int argc, char** argv) {
  SetProgramPath(lineest::os::executable_path());  // for the sign-in start entry
  // The window is plain GTK drawing: GTK's start-up probe for OpenGL would load
  // the system's GL driver (on a desktop without a GPU Mesa's, with LLVM: about
  // 20 MB) for nothing. GTK reads this while it parses its options. WebKit's web
  // process opens the display with GTK too and inherits it: its GLX probe cost a
  // start about a tenth of a second (the browser a link opens does not get it).
  SetWidgetOnlyEnv("GDK_GL", "disable");
  // GTK's own options (--display, --gtk-module, ...) are taken out first; this
  // opens no display yet.
  gtk_parse_args(&argc, &argv);
  const std::vector<std::string> options(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string fault = lineest::command_line_error(options);
  if (fault.empty()) fault = lineest::environment_error(lineest::os::env_value);
  if (!fault.empty()) {
    std::fprintf(stderr, "teqo_ledrix: %s\n\n%s", fault.c_str(), HelpText());
    return kExitUsage;
  }
  HostConfig() = lineest::parse_config(options);
  // The page is a small panel redrawn once a second: WebKit's DMA-BUF renderer and
  // its JavaScript JIT cost tens of MB across the web processes (which inherit
  // this environment) and buy it nothing; and the page is painted without the
  // GPU, so the program need not open the GL driver to find the GPU's render
  // node for them (the driver and LLVM, about 20 MB, would stay in this process).
  // A value the user set stays; the browser a link opens gets none of them.
  SetWidgetOnlyEnv("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  SetWidgetOnlyEnv("JSC_useJIT", "false");
  SetWidgetOnlyEnv("WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null");
  // The page's JavaScript heap is a few hundred KB: one collector marking it on
  // the thread that runs the page, not a helper thread per core that wakes (and
  // spins) for every collection.
  SetWidgetOnlyEnv("JSC_numberOfGCMarkers", "1");
  SetWidgetOnlyEnv("JSC_useConcurrentGC", "false");
  // WebKit's own allocator (bmalloc) wakes a scavenger thread in each process ten
  // times a second while the page allocates, which it does with every sample;
  // the C library's allocator has no such thread and holds about as much for a
  // page this small.
  SetWidgetOnlyEnv("Malloc", "1");
  // Placement and keep-above need X11: under Wayland the X11 backend (XWayland) is used.
  gdk_set_allowed_backends("x11");
  const bool display = gtk_init_check(&argc, &argv);
  if (!display) {
    std::fprintf(stderr, "teqo_ledrix: no display to show the widget on (DISPLAY is not set or cannot be "
                         "opened); the console modes are listed by --help\n");
    return kExitFailed;
  }
  // GTK adopts the user's locale; numbers in trace lines, settings and messages
  // must keep the decimal point whatever the desktop's language is.
  std::setlocale(LC_NUMERIC, "C");
  SetWindowHooks(WebViewBridgeHooks());
  return RunWidget(true);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const CommandLineFlags flags = ScanCommandLine(args);
  switch (DecideEntryMode(flags)) {
    case EntryMode::group_change:
      return RunGroupChange(flags);
    case EntryMode::help:
      PrintToConsole(HelpText());
      return kExitOk;
    case EntryMode::set_shape_bad_value:
      PrintToConsole(kSetShapeUsageError);
      return kExitFailed;
    case EntryMode::shape: {
      const ShapeCommandResult r = RunShapeCommand(flags.set_shape, flags.set_shape_on, VeltracShaperAccess({}));
      PrintToConsole(r.text.c_str());
      return r.exit_code;
    }
    case EntryMode::tx_exercise:
      return RunTxExercise(args);
    case EntryMode::deep_cal:
      return RunDeepCal(args);
    case EntryMode::widget:
      return RunWidgetEntry(argc, argv);
  }
  return kExitFailed;
}

// The program's command line as the entry reads it before any window exists: which
// one thing this process does (a console mode or the widget), the help text, and
// the UI watchdog period. The estimator's own options are left to its parser.
#pragma once

#include <string>
#include <vector>

struct CommandLineFlags {
  bool grant = false;          // "--grant-capture-group" (alias "--grant-etw-group")
  bool revoke = false;         // "--revoke-capture-group" (alias "--revoke-etw-group")
  std::string user_sid;        // "--etw-user-sid" VALUE; empty = the current user
  bool help = false;           // "--help", "-h", "-?"
  bool shape = false;          // "--shape"
  bool set_shape = false;      // "--set-shape" with a valid value
  bool set_shape_on = false;   // that value: "on"/"1" true, "off"/"0" false
  bool set_shape_bad = false;  // "--set-shape" with any other value or none
  bool tx_exercise = false;    // "--tx-exercise"
  bool deep_cal = false;       // "--deep-cal"
};

// What the process does, first match wins in this order.
enum class EntryMode { group_change, help, set_shape_bad_value, shape, tx_exercise, deep_cal, widget };
const char* to_string(EntryMode mode);

// Scans args (element 0, the program path, is never examined). Flags accumulate;
// the value element of "--set-shape" and "--etw-user-sid" is scanned as an ordinary
// element too.
CommandLineFlags ScanCommandLine(const std::vector<std::string>& args);
EntryMode DecideEntryMode(const CommandLineFlags& flags);

// The help text, built once and kept for the life of the process.
const char* HelpText();

// The table of what the program sends at its worst per line speed (the text of
// ui/senders.js, which the README carries word for word); the help text ends with it.
const char* SendersTable();

// The usage error of "--set-shape" without a valid value.
constexpr const char* kSetShapeUsageError = "--set-shape needs a value: on|off\n";

// The UI watchdog period from the TEQO_UI_WATCHDOG_MS text (null when unset): the
// decimal value when the text holds 1 to 15 characters and its leading number is
// at least 1; otherwise 30000 ms.
int UiWatchdogPeriodMs(const char* env_text);

// The host's files: the data folder and its paths, the host's own trace lines, the
// cutting of the trace for the clipboard, the tray menu's value texts, and the
// sign-in start entry (an XDG autostart file).
#pragma once

#include <ctime>
#include <string>

// The data folder: TEQO_CONFIG_DIR, else $XDG_CONFIG_HOME/teqo_ledrix (created);
// empty when neither can be had (the host then writes no files).
std::string HostDataDir();
std::string TracePathIn(const std::string& data_dir);       // "" when data_dir is ""
std::string WindowJsonPathIn(const std::string& data_dir);  // "" when data_dir is ""

// "[HH:MM:SS] text\n" at the given local time.
std::string HostLogLine(const std::string& text, const std::tm& local_time);
// Appends one host line to the trace at path (no day header, no rotation) when it
// is a regular file or missing (never through a symlink, never into a FIFO); silent.
void AppendHostLog(const std::string& trace_path, const std::string& text);

// "==== YYYY-MM-DD ====".
std::string TraceDayHeader(const std::string& date);
// The text from the first line equal to today's header (a CR before the LF does not
// count) to the end, with its line count; empty and 0 without such a line.
std::string TraceSinceToday(const std::string& text, const std::string& date, int* line_count);
// Line feeds, plus 1 when the text does not end with one; 0 for an empty text.
int CountTraceLines(const std::string& text);
// What CopyTrace puts on the clipboard: all of it, or today's part for "today".
std::string TraceCopyText(const std::string& trace, const std::string& scope, const std::string& today,
                          int* line_count);

// "Download line: 12.3 Mbit/s", with "—" for a value of 0 or less.
std::string TrayMbitText(const char* label, double kbps);
std::string TrayRttText(double ms);

// The autostart entry's name: TEQO_AUTOSTART_NAME with 1 to 127 characters, else
// "Teqo Ledrix".
std::string AutostartValueName(const char* env_text);
// The entry's file name: the name with every character outside [A-Za-z0-9._-]
// replaced, so no name can leave the autostart folder.
std::string AutostartFileName(const std::string& name);
// The desktop entry that starts exe_path (quoted for the Exec key).
std::string AutostartEntryText(const std::string& name, const std::string& exe_path);
// Whether a desktop entry's Exec line starts exe_path (case-insensitive, quotes
// removed), and whether the user switched it off (Hidden=true or
// X-GNOME-Autostart-enabled=false).
bool AutostartEntryStarts(const std::string& entry_text, const std::string& exe_path);
bool AutostartEntryDisabled(const std::string& entry_text);

enum class AutostartOutcome { written, removed, kept_disabled, unchanged, failed };
const char* to_string(AutostartOutcome outcome);
// Switches the entry in autostart_dir. On: removes other entries that start this
// executable (never the "Teqo Ledrix" one when the name is custom), then writes ours;
// an entry of this executable that the user disabled is left as it is and nothing is
// written. Off: removes our entry. Empty exe_path: on writes nothing.
AutostartOutcome SetAutostartIn(const std::string& autostart_dir, bool on, const std::string& name,
                                const std::string& exe_path);
// Our entry, when it is switched on but starts another program (a build folder
// run before the program was installed, a moved install), is pointed at
// exe_path; true when it was rewritten. A missing or switched-off entry stays.
bool RepointAutostartIn(const std::string& autostart_dir, const std::string& name, const std::string& exe_path);
// The program a start entry should run: the installed program when it exists and
// is not the running one (a build folder is no place to start from at login),
// else the running program.
std::string StartEntryProgram(const std::string& running, const std::string& installed, bool installed_exists);

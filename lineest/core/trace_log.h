// The trace log: every decision, refusal, measurement result and state change
// as one plain sentence with the local time, appended to trace.txt in the data
// directory, kept in a short in-memory tail for the telemetry sample, and
// forwarded to the user interface through a sink as it happens.
//
// File lines: "[HH:MM:SS] text", blocks (a header line, then the block text),
// and day headers "==== YYYY-MM-DD ====". The file is never held open; each
// record is one O_APPEND write so concurrent writers never tear a line. Above
// 10 MiB it is moved aside to "trace-YYYY-MM-DD.txt" (or with "_HHMMSS" when
// that name is taken); an earlier copy is never overwritten.
//
// A write to trace.txt that fails (a folder, a symlink or a FIFO in its place,
// no permission, a full disk) is said once for each cause, and again only after
// a write landed: one line to the tail and the sink ("trace: trace.txt could not
// be written (...)"), and write_fault() holds the sentence until a write lands.
//
// Texts handed to log() may come from outside the program (router names, page
// titles, tool output): their control characters and line separators become
// blanks so they cannot forge trace lines. Only log_block writes several lines,
// and only with text the program built.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace lineest {

class TraceLog {
 public:
  // Wall clock in Unix seconds; formatted in local time. Tests inject one.
  using Clock = std::function<std::int64_t()>;
  using Sink = std::function<void(const std::string&)>;

  static constexpr std::size_t kTailLines = 8;
  static constexpr std::size_t kGatewayIdLines = 6;
  static constexpr std::int64_t kRotateAbove_bytes = 10LL * 1024 * 1024;
  // Rotated copies (trace-YYYY-MM-DD*.txt) kept beside trace.txt; older ones are deleted.
  static constexpr std::size_t kKeepRotatedTraces = 5;
  static constexpr std::size_t kReadTraceMaxLines = 1000;
  // read_trace reads at most the file's last 4 MiB, far more than the thousand
  // lines it returns (a deep-calibration report, the longest block, is about
  // 1500 lines).
  static constexpr std::size_t kReadTraceTail_bytes = 4u << 20;

  // dir: the data directory holding trace.txt (empty: no file is written).
  explicit TraceLog(std::string dir, Clock clock = {});

  // Receives each line (or whole block) after the lock is released.
  void set_sink(Sink sink);

  void log(std::string_view text);
  void log_block(std::string_view header, std::string_view block);
  // Writes "==== date ====" when today's local date differs from the last header's.
  void log_day_header();
  // True when today's date differs from the last day header's (one comparison).
  bool day_header_due() const;

  // Epoch note: sentences about one captured burst, written as one line by
  // flush_note. Used on the estimator thread only.
  void note(std::string_view text);
  void flush_note();
  void set_note(std::string text) { epoch_note_ = std::move(text); }
  const std::string& pending_note() const { return epoch_note_; }
  std::string take_note();

  void rotate_trace_file();
  // The last min(n, 1000) lines of trace.txt in file order (CR stripped); only
  // a regular file is read, and only its tail (kReadTraceTail_bytes).
  std::vector<std::string> read_trace(std::size_t n) const;
  // Removes trace.txt (Trash, or deleted under a redirected data directory),
  // creates it empty, and forgets the tail and the day-header date.
  void clear_trace();

  std::vector<std::string> tail(std::size_t n) const;  // newest n, oldest first
  std::vector<std::string> gateway_id_lines() const;
  void clear_gateway_id_lines();

  std::string path() const;
  // Why the last write to trace.txt failed ("trace.txt could not be written
  // (Permission denied)"); empty while writes land.
  std::string write_fault() const;
  // "[HH:MM:SS] " + text for the clock's current time.
  std::string stamp(std::string_view text) const;

 private:
  std::string local_format(const char* format, std::int64_t unix_s) const;
  std::int64_t now_s() const;
  void push_tail(const std::string& line);
  // Appends to trace.txt. The line that reports a new cause of failure, or
  // empty (a write that landed, the cause already said, no file to write).
  std::string append_file(std::string_view bytes);
  // The report of a failed write: to the tail and the sink, never to the file.
  void report_write_fault(const std::string& text);

  std::string dir_;
  Clock clock_;
  mutable std::mutex trace_mutex_;
  std::deque<std::string> trace_tail_;
  std::vector<std::string> gateway_id_lines_;
  std::string trace_day_;
  mutable std::mutex fault_mutex_;  // taken alone or inside trace_mutex_, never around it
  std::string write_fault_;         // the sentence of the failure in force (fault_mutex_)
  Sink sink_;
  std::string epoch_note_;
};

// Replaces line feeds, carriage returns and the other control characters (C0,
// DEL, the UTF-8 C1 controls) and the Unicode line and paragraph separators
// with one blank each.
std::string sanitize_trace_text(std::string_view text);

}  // namespace lineest

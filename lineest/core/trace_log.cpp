/*
 * Writes time-stamped lines to trace.txt, keeps the newest ones in memory and passes them to an
 * optional sink. log and log_block rotate the file if it is too large, append to it, then update
 * the tail under trace_mutex_ and call the sink after releasing it. A changed write fault is
 * reported last, through the tail and sink only. fault_mutex_ may be taken while trace_mutex_ is
 * held, so never the other way round. The pending note is a separate buffer without a lock, so
 * calls to note, flush_note and take_note must not overlap.
 */
#include "lineest/core/trace_log.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "lineest/os/clock.h"
#include "lineest/os/file_append.h"
#include "lineest/os/fs.h"
#include "lineest/store/data_files.h"
#include "lineest/store/files.h"

namespace lineest {
namespace {

constexpr std::string_view kGatewayIdPrefix = "gateway id:";
constexpr std::size_t kGatewayIdMinLength = 11;
constexpr std::string_view kNoteSeparator = "  \xE2\x80\x94  ";  // two blanks, em dash, two blanks
constexpr std::size_t kFormatBufferBytes = 64;

constexpr std::string_view kWriteFaultPrefix = "trace: ";
constexpr std::string_view kWriteFaultTail = "; its lines are not kept until a write lands again";

// The cause of a failed append in plain words.
std::string write_failure_cause(int err) {
  switch (err) {
    case ELOOP: return "a symbolic link stands in its place";
    case EISDIR: return "a folder stands in its place";
    case ENXIO: return "not a regular file";
    default: return std::strerror(err);
  }
}

}  // namespace

// Keeps one record on one line, as read_trace splits on line feeds. Each control character becomes
// one blank, so CR LF gives two blanks while the two bytes C2 85 give one. Other UTF-8 text passes
// unchanged.
std::string sanitize_trace_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes past the end read as 0, which matches no sequence below, so a sequence cut off at the
    // end is copied as it is.
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    const auto third = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
    if (c < 0x20 || c == 0x7F) {
      out.push_back(' ');
    } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
      out.push_back(' ');  // a C1 control character (U+0080..U+009F, NEL among them)
      i += 1;
    } else if (c == 0xE2 && next == 0x80 && (third == 0xA8 || third == 0xA9)) {
      out.push_back(' ');  // U+2028 LINE SEPARATOR, U+2029 PARAGRAPH SEPARATOR
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

TraceLog::TraceLog(std::string dir, Clock clock) : dir_(std::move(dir)), clock_(std::move(clock)) {}

void TraceLog::set_sink(Sink sink) {
  std::lock_guard lock(trace_mutex_);
  sink_ = std::move(sink);
}

std::string TraceLog::path() const { return dir_.empty() ? std::string() : dir_ + "/trace.txt"; }

std::int64_t TraceLog::now_s() const {
  if (clock_) return clock_();
  return unix_time_ms() / 1000;
}

std::string TraceLog::local_format(const char* format, std::int64_t unix_s) const {
  const std::time_t t = static_cast<std::time_t>(unix_s);
  std::tm tm {};
  localtime_r(&t, &tm);
  char buf[kFormatBufferBytes];
  // strftime returns 0 when the text does not fit, giving an empty string; the longest format used
  // here needs 17 characters.
  const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string TraceLog::stamp(std::string_view text) const {
  std::string line = "[" + local_format("%H:%M:%S", now_s()) + "] ";
  line.append(text);
  return line;
}

// The caller must hold trace_mutex_.
void TraceLog::push_tail(const std::string& line) {
  trace_tail_.push_back(line);
  while (trace_tail_.size() > kTailLines) trace_tail_.pop_front();
}

std::string TraceLog::write_fault() const {
  std::lock_guard lock(fault_mutex_);
  return write_fault_;
}

std::string TraceLog::append_file(std::string_view bytes) {
  const std::string p = path();
  if (p.empty()) return {};
  const int err = os::append_to_file(p, bytes);
  const std::string fault = err == 0 ? std::string() : "trace.txt could not be written (" + write_failure_cause(err) + ")";
  std::lock_guard lock(fault_mutex_);
  // Only a change of state gets through: fail, fail, success, fail with the same cause returns a
  // report for the first and the last, and nothing for the two between. A different cause is
  // reported at once.
  if (fault == write_fault_) return {};
  write_fault_ = fault;
  return fault.empty() ? std::string() : std::string(kWriteFaultPrefix) + fault + std::string(kWriteFaultTail);
}

// Leaves the file out, since the append has just failed and going through log would try it again.
void TraceLog::report_write_fault(const std::string& text) {
  const std::string line = stamp(text);
  Sink sink;
  {
    std::lock_guard lock(trace_mutex_);
    push_tail(line);
    // The sink is copied under the lock and called outside it, so it may call back into this log
    // without a deadlock and set_sink may replace it meanwhile.
    sink = sink_;
  }
  if (sink) sink(line);
}

void TraceLog::log(std::string_view raw) {
  rotate_trace_file();
  const std::string text = sanitize_trace_text(raw);
  const std::string line = stamp(text);
  const std::string fault = append_file(line + "\n");
  Sink sink;
  {
    std::lock_guard lock(trace_mutex_);
    push_tail(line);
    if (text.size() >= kGatewayIdMinLength && std::string_view(text).starts_with(kGatewayIdPrefix)) {
      // Kept without the time stamp and apart from the tail, so these lines remain when the tail
      // has moved on; the oldest goes first.
      gateway_id_lines_.push_back(text);
      if (gateway_id_lines_.size() > kGatewayIdLines) gateway_id_lines_.erase(gateway_id_lines_.begin());
    }
    sink = sink_;
  }
  if (sink) sink(line);
  if (!fault.empty()) report_write_fault(fault);
}

void TraceLog::log_block(std::string_view header, std::string_view block) {
  rotate_trace_file();
  const std::string first = stamp(sanitize_trace_text(header));
  std::string message = first + "\n";
  // The block keeps its line breaks and is not sanitised. The tail gets only the header line,
  // while the file and the sink get the whole message.
  message.append(block);
  const std::string fault = append_file(message + "\n");
  Sink sink;
  {
    std::lock_guard lock(trace_mutex_);
    push_tail(first);
    sink = sink_;
  }
  if (sink) sink(message);
  if (!fault.empty()) report_write_fault(fault);
}

bool TraceLog::day_header_due() const {
  const std::string today = local_format("%Y-%m-%d", now_s());
  std::lock_guard lock(trace_mutex_);
  return today != trace_day_;
}

void TraceLog::log_day_header() {
  const std::string today = local_format("%Y-%m-%d", now_s());
  std::string fault;
  {
    std::lock_guard lock(trace_mutex_);
    if (today == trace_day_) return;
    // The lock is held from the check to the append, so two threads cannot both write the day's
    // header. The day is recorded before the write, so a failed header is not tried again for that
    // day unless clear_trace resets it.
    trace_day_ = today;
    fault = append_file("==== " + today + " ====\n");
  }
  if (!fault.empty()) report_write_fault(fault);
}

void TraceLog::note(std::string_view text) {
  if (text.empty()) return;
  if (epoch_note_.empty()) {
    epoch_note_ = std::string(text);
  } else {
    epoch_note_.append(kNoteSeparator);
    epoch_note_.append(text);
  }
}

void TraceLog::flush_note() {
  if (epoch_note_.empty()) return;
  const std::string note = std::move(epoch_note_);
  // A moved-from string has an unspecified value, so the buffer is emptied explicitly before the
  // next note tests it.
  epoch_note_.clear();
  log(note);
}

std::string TraceLog::take_note() {
  std::string note = std::move(epoch_note_);
  epoch_note_.clear();
  return note;
}

void TraceLog::rotate_trace_file() {
  const std::string p = path();
  if (p.empty()) return;
  const auto size = os::file_size_bytes(p);
  // Tested before the append, so the line that takes the file over the limit still lands in it and
  // the next call rotates.
  if (!size || *size <= kRotateAbove_bytes) return;
  const std::int64_t t = now_s();
  const std::string by_date = dir_ + "/trace-" + local_format("%Y-%m-%d", t) + ".txt";
  if (os::rename_no_replace(p, by_date) != 0) {
    // Another copy of today exists: name this one by the time too, still never
    // replacing a file. A failure leaves the log growing until a later call.
    const std::string by_time = dir_ + "/trace-" + local_format("%Y-%m-%d_%H%M%S", t) + ".txt";
    if (os::rename_no_replace(p, by_time) != 0) return;
  }
  // The disk holds a bounded trace: the newest rotated copies stay, older ones go.
  os::prune_files(dir_, "trace-", ".txt", kKeepRotatedTraces);
}

std::vector<std::string> TraceLog::read_trace(std::size_t n) const {
  std::vector<std::string> lines;
  const std::string p = path();
  if (p.empty() || n == 0) return lines;
  // Only a regular file is read, never waiting on a FIFO, and only its last
  // part: lines cut off at its start are dropped.
  const auto size = os::file_size_bytes(p);
  const bool cut = size && *size > static_cast<std::int64_t>(kReadTraceTail_bytes);
  std::string content;
  if (os::read_data_file(p, kReadTraceTail_bytes, content, nullptr, os::DataReadPart::tail) !=
      os::DataReadOutcome::read) {
    return lines;
  }
  std::size_t start = 0;
  // The tail of a larger file usually starts inside a line, so reading begins after the first line
  // feed; with none in it, nothing is returned.
  if (cut) {
    const std::size_t first_break = content.find('\n');
    start = first_break == std::string::npos ? content.size() : first_break + 1;
  }
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    const bool last = end == std::string::npos;
    if (last) end = content.size();
    std::string line = content.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    // After a final line feed start equals the size, so no empty last line is added: "a", LF, "b",
    // LF gives two lines.
    start = end + 1;
  }
  const std::size_t k = std::min(n, kReadTraceMaxLines);
  if (lines.size() > k) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(k));
  return lines;
}

void TraceLog::clear_trace() {
  std::lock_guard lock(trace_mutex_);
  if (const std::string p = path(); !p.empty()) {
    remove_data_file(p);
    os::write_file_synced(p, "");
  }
  trace_tail_.clear();
  // Forgetting the day lets the next log_day_header put a header into the emptied file. The
  // gateway lines and a pending note stay.
  trace_day_.clear();
}

std::vector<std::string> TraceLog::tail(std::size_t n) const {
  std::lock_guard lock(trace_mutex_);
  // Limiting k to the size keeps the iterator inside the deque; the lines come back oldest first.
  const std::size_t k = std::min(n, trace_tail_.size());
  return std::vector<std::string>(trace_tail_.end() - static_cast<std::ptrdiff_t>(k), trace_tail_.end());
}

std::vector<std::string> TraceLog::gateway_id_lines() const {
  std::lock_guard lock(trace_mutex_);
  return gateway_id_lines_;
}

void TraceLog::clear_gateway_id_lines() {
  std::lock_guard lock(trace_mutex_);
  gateway_id_lines_.clear();
}

}  // namespace lineest

#include "lineest/store/clear_store.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "lineest/store/files.h"
#include "lineest/store/json_data_file.h"
#include "lineest/store/line_store.h"

namespace lineest {
namespace {

// The old file's copy is staged in a folder of its own beside the store, so the
// Trash keeps the file's own name.
constexpr const char* kStagingFolder = "cleared_store";

bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// Writes a copy of bytes under the store's own name in a staging folder; empty
// path when that fails.
std::string stage_copy(const std::string& store_path, const std::string& bytes) {
  std::error_code ec;
  const std::filesystem::path store(store_path);
  const std::filesystem::path dir = store.parent_path() / kStagingFolder;
  std::filesystem::create_directory(dir, ec);
  if (ec && !std::filesystem::is_directory(dir)) return {};
  const std::string copy = (dir / store.filename()).string();
  if (!write_file_atomic(copy, bytes)) return {};
  return copy;
}

void remove_staging(const std::string& store_path) {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::path(store_path).parent_path() / kStagingFolder;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

ClearFileResult clear_store_file(const std::string& nic, const std::string& line) {
  ClearFileResult r;
  std::lock_guard<std::mutex> lock(store_file_mutex());
  advance_store_file_generation();
  const std::string path = line_store_path();
  JsonDataFile file = read_json_data_file(path, "linespeed_fp.json", kStoreFileMax_bytes, KeepAside::yes,
                                          LineStore::document_type_fault);
  r.read_note = std::move(file.note);
  LineStore tmp = file.present ? LineStore::from_document(file.doc) : LineStore{};
  const bool whole = nic.empty() && line.empty();
  if (!whole && file.unread) {
    // Rewriting "what remains" would write an empty store over lines it never read.
    r.scope = 0;
    r.had_file = true;
    r.rewrite_ok = false;
    r.refused_unread = true;
    return r;
  }
  if (!whole && tmp.newer_than_this_build()) {
    // Rewriting what remains would drop every key this build does not know.
    r.scope = 0;
    r.had_file = true;
    r.rewrite_ok = false;
    r.refused_newer_schema = tmp.source_schema();
    return r;
  }
  r.scope = whole ? -1 : tmp.forget_line(nic, line);
  r.had_file = exists(path);
  if (!r.had_file) return r;

  // The copy holds the old document itself (as it was parsed: same members and
  // values, the file's own spacing lost).
  const std::string old = file.present ? file.doc.dump(2) + "\n" : std::string();
  const std::string staged = stage_copy(path, old);
  const std::string text = LineStore::to_json(whole ? LineStore{} : std::move(tmp));
  r.rewrite_ok = !text.empty() && write_file_atomic(path, text);
  if (r.rewrite_ok) {
    r.removal = staged.empty() ? kRemoveFailed : remove_data_file(staged);
  } else if (!staged.empty()) {
    // The file still holds the cleared line: its copy goes to the Trash and the
    // file itself is deleted, so the cleared line cannot come back at the next start.
    r.removal = remove_data_file(staged);
    if (delete_file(path) == kRemoveFailed) r.removal = kRemoveFailed;
  } else {
    r.removal = remove_data_file(path);
  }
  remove_staging(path);
  return r;
}

std::string clear_trace_line(const ClearFileResult& r, bool fresh) {
  if (r.refused_newer_schema > 0) return "line store: " + newer_store_line(r.refused_newer_schema);
  if (r.refused_unread) return "line store: linespeed_fp.json could not be read now; this line was not cleared, the file is left as it is";
  std::string line = "user cleared the data: historical line settings reset (trace kept";
  if (r.scope < 0) {
    line += "; whole store";
  } else if (r.rewrite_ok) {
    line += "; this line only, other lines kept";
  } else {
    line += "; this line only, but the store file could not be rewritten, so no other line was kept";
  }
  line += "); previous store ";
  line += remove_result_name(r.removal);
  if (fresh) line += "; re-calibrating (fresh fingerprint)";
  return line;
}

}  // namespace lineest

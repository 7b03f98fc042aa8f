// Clearing learned data in the store file: forget the current line (or the whole
// store when no line was identified yet) in a copy read from the file, replace
// the file with what remains, and put a copy of the old file in the Trash (plain
// deletion under TEQO_CONFIG_DIR). All of it under the store-file lock, after the
// clear generation has advanced, so no store read before the clear can save the
// cleared line back.
#pragma once

#include <string>

#include "lineest/store/data_files.h"

namespace lineest {

struct ClearFileResult {
  int scope = -1;                  // entries forget_line erased; -1 = the whole store
  bool had_file = false;           // a store file existed
  bool rewrite_ok = true;          // the remainder (or an empty document) replaced the file
  RemoveResult removal = kRemoveNothing;  // what became of the old file's content
  // The schema of a store file from a newer version whose line was not cleared
  // (0 when no clear was refused): such a file is never rewritten by a line clear.
  int refused_newer_schema = 0;
  // A line clear of a file that could not be read now (an open or read that
  // failed): the file is left as it is, the other lines in it stay.
  bool refused_unread = false;
  std::string read_note;  // the trace sentence when the file could not be used
};

// nic and line empty = the whole store.
ClearFileResult clear_store_file(const std::string& nic, const std::string& line);

// "user cleared the data: historical line settings reset (trace kept; ...); previous store ...",
// or the newer-version refusal.
std::string clear_trace_line(const ClearFileResult& result, bool fresh);

}  // namespace lineest

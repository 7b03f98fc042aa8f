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
};

// nic and line empty = the whole store.
ClearFileResult clear_store_file(const std::string& nic, const std::string& line);

// "user cleared the data: historical line settings reset (trace kept; ...); previous store ..."
std::string clear_trace_line(const ClearFileResult& result, bool fresh);

}  // namespace lineest

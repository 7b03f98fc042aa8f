// The "--shape" and "--set-shape" console work: query or switch the traffic-shaper
// product, collect every line into one text, decide the exit code.
//
// The shaper integration reaches this code through ShaperAccess:
// VeltracShaperAccess() asks the installed product's tool; NoShaperAccess()
// answers as a machine without the product does (not installed, no speed
// output, switching refused).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "lineest/shaper/veltrac.h"

struct ShaperStatusView {
  bool installed = false;
  int shape = -1;            // 1 shaping on, 0 off, -1 unknown
  std::string status_line;   // the status text, one line
};

struct ShaperAccess {
  // Switches the shaper; false with an error text (may be empty) on failure.
  std::function<bool(bool on, bool save, std::string* error_text, unsigned timeout_ms)> set_shape;
  std::function<ShaperStatusView(unsigned timeout_ms)> query_status;
  std::function<std::string(unsigned timeout_ms)> speed;  // empty when it did not run
  // Lines of the speed output ("veltrac stats: ..."), at most max_lines of max_len.
  std::function<std::vector<std::string>(const std::string& output, int max_lines, int max_len)> stats_lines;
  // The labels line of the parsed speed output; empty when there is none.
  std::function<std::string(const std::string& output)> labels_line;
  std::function<const char*(bool on)> shape_name;  // "ON" or "off"
};

ShaperAccess NoShaperAccess();
// The product as `install` places it (the program passes the default places).
ShaperAccess VeltracShaperAccess(const lineest::VeltracInstall& install);

struct ShapeCommandResult {
  std::string text;
  int exit_code = 1;
};

ShapeCommandResult RunShapeCommand(bool set, bool on, const ShaperAccess& shaper);

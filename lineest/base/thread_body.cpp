#include "lineest/base/thread_body.h"

#include <cstdio>
#include <exception>

namespace lineest {

std::string thread_stopped_line(const char* name, const char* what) {
  return std::string(name) + " thread stopped: " + (what != nullptr && *what != '\0' ? what : "unknown error");
}

void run_thread_body(const char* name, const ThreadTrace& trace, const std::function<void()>& body) noexcept {
  std::string line;
  try {
    body();
    return;
  } catch (const std::exception& e) {
    line = thread_stopped_line(name, e.what());
  } catch (...) {
    line = thread_stopped_line(name, "unknown error");
  }
  if (trace) {
    try {
      trace(line);
      return;
    } catch (...) {
    }
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace lineest

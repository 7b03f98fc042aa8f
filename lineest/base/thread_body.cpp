#include "lineest/base/thread_body.h"

#include <cstdio>
#include <exception>
#include <utility>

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

void ScopedThread::own(std::thread thread) noexcept {
  // A second thread would leave the first unjoined: the owner joins it first.
  if (thread_.joinable()) stop_and_join();
  thread_ = std::move(thread);
}

void ScopedThread::join() {
  if (thread_.joinable()) thread_.join();
}

void ScopedThread::stop_and_join() noexcept {
  if (!thread_.joinable()) return;
  if (stop_) {
    try {
      stop_();
    } catch (...) {
      // The join below still waits for the work to end by its own deadline.
    }
  }
  thread_.join();
}

}  // namespace lineest

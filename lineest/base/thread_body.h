// The body of every thread the program starts: an exception that escapes the
// thread's own work would end the whole program (std::terminate). It is caught
// here, traced with the thread's name, and the thread ends on its own.
// A thread that works for one scope (a capture's probe threads) is owned by a
// ScopedThread: however the scope ends, a return or an exception, the thread
// is told to stop and joined (a std::thread destroyed unjoined ends the program).
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace lineest {

using ThreadTrace = std::function<void(const std::string&)>;

// "<name> thread stopped: <what>" goes to trace (standard error when trace is
// empty or throws itself). Never throws.
void run_thread_body(const char* name, const ThreadTrace& trace, const std::function<void()>& body) noexcept;

// The trace line of a thread stopped by an exception.
std::string thread_stopped_line(const char* name, const char* what);

// A thread owned by the scope that declares it, declared after everything the
// thread's work uses so that it goes first. The owner ending early (an
// exception) runs the stop action, which makes the work end and waits for it as
// far as the work needs, then joins.
class ScopedThread {
 public:
  explicit ScopedThread(std::function<void()> stop = {}) : stop_(std::move(stop)) {}
  ~ScopedThread() { stop_and_join(); }
  ScopedThread(const ScopedThread&) = delete;
  ScopedThread& operator=(const ScopedThread&) = delete;

  // Takes over a started thread (none running yet). The stop action was set
  // before, so nothing between the start and the owning can throw.
  void own(std::thread thread) noexcept;
  [[nodiscard]] bool joinable() const noexcept { return thread_.joinable(); }
  // Waits for the thread's work to end on its own.
  void join();
  // Runs the stop action (its exceptions are dropped) and joins. Never throws.
  void stop_and_join() noexcept;

 private:
  std::function<void()> stop_;
  std::thread thread_;
};

}  // namespace lineest

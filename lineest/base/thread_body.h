// The body of every thread the program starts: an exception that escapes the
// thread's own work would end the whole program (std::terminate). It is caught
// here, traced with the thread's name, and the thread ends on its own.
#pragma once

#include <functional>
#include <string>

namespace lineest {

using ThreadTrace = std::function<void(const std::string&)>;

// "<name> thread stopped: <what>" goes to trace (standard error when trace is
// empty or throws itself). Never throws.
void run_thread_body(const char* name, const ThreadTrace& trace, const std::function<void()>& body) noexcept;

// The trace line of a thread stopped by an exception.
std::string thread_stopped_line(const char* name, const char* what);

}  // namespace lineest

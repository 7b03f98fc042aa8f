// Every thread body of the program: what escapes it is traced, never the end
// of the program.
#include "lineest/base/thread_body.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace lineest {
namespace {

TEST(ThreadBody, AnEscapingExceptionIsTracedAndTheThreadEnds) {
  std::vector<std::string> traced;
  std::thread t([&] {
    run_thread_body("worker", [&](const std::string& line) { traced.push_back(line); },
                    [] { throw std::runtime_error("boom"); });
  });
  t.join();  // without the guard: std::terminate
  EXPECT_EQ(traced, (std::vector<std::string>{"worker thread stopped: boom"}));

  traced.clear();
  run_thread_body("other", [&](const std::string& line) { traced.push_back(line); }, [] { throw 7; });
  EXPECT_EQ(traced, (std::vector<std::string>{"other thread stopped: unknown error"}));

  bool ran = false;
  run_thread_body("quiet", {}, [&] { ran = true; });
  EXPECT_TRUE(ran);
  // A trace that throws itself falls back to standard error.
  run_thread_body("x", [](const std::string&) { throw std::runtime_error("no sink"); },
                  [] { throw std::runtime_error("y"); });
}

}  // namespace
}  // namespace lineest

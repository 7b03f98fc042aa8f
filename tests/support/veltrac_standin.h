// A stand-in for the traffic-shaper product: a root-owned configuration file and
// a shell-script tool in a test folder, answering the status, switch and speed
// commands from a state file beside it. Tests flip the state and watch the
// readers follow. Every call of the tool is appended to "calls".
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "lineest/shaper/veltrac_poller.h"
#include "tests/support/temp_dir.h"

namespace lineest::testing_support {

class VeltracStandIn {
 public:
  VeltracStandIn() {
    write("state", "0\n");
    write_tool(
        "case \"$1 $2\" in\n"
        "  'gset shape') echo \"shape = $(cat \"$d/state\")\" ;;\n"
        "  'gset shape=1') if [ -e \"$d/refuse\" ]; then echo 'shape = 0'; else echo 1 > \"$d/state\"; "
        "echo 'shape = 1'; fi ;;\n"
        "  'gset shape=0') echo 0 > \"$d/state\"; echo 'shape = 0' ;;\n"
        "  'speed ') printf 'maxrx=12.5m maxtxacked=2.5M\\nmaxtxraw=3m mindelay=8400\\n' ;;\n"
        "esac\n");
    write_config("install_dir=" + dir_.path() + "\nversion=12.1\nbuild=205\n");
    write_systemctl("active");
  }
  // The tool's body after "d=<its folder>" and the call log.
  void write_tool(const std::string& body) {
    write("vtc", "#!/bin/sh\nd=$(dirname \"$0\")\necho \"$*\" >> \"$d/calls\"\n" + body, 0755);
  }
  void write_config(const std::string& text) { write("veltrac.conf", text, 0644); }
  // A systemctl that answers is-active with `state`.
  void write_systemctl(const std::string& state) { write("systemctl", "#!/bin/sh\necho " + state + "\n", 0755); }
  void set_state(int shape) { write("state", std::to_string(shape) + "\n"); }
  void refuse_switch() { write("refuse", ""); }

  VeltracInstall install() const {
    return VeltracInstall{dir_.file("veltrac.conf"), dir_.file("no_fallback/vtc"), "veltracs.service",
                          {dir_.file("systemctl")}};
  }
  std::string calls() const {
    std::ifstream in(dir_.file("calls"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  const TempDir& dir() const { return dir_; }
  void write(const std::string& name, const std::string& text, mode_t mode = 0644) const {
    const std::string path = dir_.file(name);
    const std::string tmp = path + ".tmp";
    { std::ofstream(tmp, std::ios::binary | std::ios::trunc) << text; }
    ::chmod(tmp.c_str(), mode);
    std::rename(tmp.c_str(), path.c_str());  // a running tool never sees a half-written file
  }

 private:
  TempDir dir_;
};

// The poller's wait, advanced by the test: each tick ends one wait.
struct ManualWait {
  std::atomic<int> ticks{0};
  std::atomic<int> waits{0};
  std::atomic<double> last_seconds{0};
  VeltracPoller::Wait fn() {
    return [this](std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double seconds,
                  const std::function<bool()>& stop) {
      last_seconds = seconds;
      const int seen = ticks.load();
      ++waits;
      while (!stop() && ticks.load() == seen) cv.wait_for(lock, std::chrono::milliseconds(2));
    };
  }
  bool wait_for_first_wait() {
    for (int i = 0; i < 2000 && waits.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return waits.load() > 0;
  }
  // Ends the current wait and returns once the thread waits again (one query ran).
  bool poll_once() {
    if (!wait_for_first_wait()) return false;
    const int w = waits.load();
    ++ticks;
    for (int i = 0; i < 2000 && waits.load() == w; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return waits.load() > w;
  }
};

}  // namespace lineest::testing_support

// How busy this machine was while a lab test's probe ran, read by the test
// itself from the kernel's counters: a probe that found nothing is excused as
// "the host was busy" only where these figures say the machine was busy then,
// never on the probe's own word.
//   idle: the CPUs' idle time (idle + iowait) over all CPU time (/proc/stat)
//   wait: the share of the time some runnable task waited for a CPU
//         (/proc/pressure/cpu "some"; unknown where the kernel keeps none)
// Busy: CPUs idle under 20 % of the time, or a task waiting for a CPU over 20 %
// of it. A quiet lab machine reads idle above 70 % and waits a few per cent at
// most; a probe's timer wakes late only when the CPUs are all taken.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace lineest::lab {

inline constexpr double kBusyIdleShare = 0.20;  // CPUs idle less than this: no CPU to spare
inline constexpr double kBusyWaitShare = 0.20;  // a task waited for a CPU more than this

// One reading of the counters.
struct CpuReading {
  std::chrono::steady_clock::time_point at;
  std::uint64_t idle_ticks = 0;   // idle + iowait, all CPUs
  std::uint64_t total_ticks = 0;  // all CPU time
  std::int64_t wait_us = -1;      // PSI cpu "some" total; -1: not kept
};
CpuReading read_cpu();

// The load between two readings.
struct HostLoad {
  double seconds = 0;
  double idle_share = -1;  // -1: unknown
  double wait_share = -1;  // -1: unknown
  bool busy() const;
  // "CPUs idle 12 %, a task waiting for a CPU 35 % of 4.2 s (busy)"
  std::string text() const;
};
HostLoad host_load(const CpuReading& from, const CpuReading& to);

// Readings taken while a run goes on (run_driver_until's check of the trace,
// four times a second), with the time each watched trace text first showed.
class LoadLog {
 public:
  explicit LoadLog(std::vector<std::string> watched = {});
  // Takes a reading and notes the watched texts trace holds that it did not yet.
  void note(const std::string& trace);
  // Whether and when a watched text first showed.
  bool saw(const std::string& text) const;
  std::chrono::steady_clock::time_point seen_at(const std::string& text) const;
  // The load from the last reading at or before `from` to the first at or after `to`.
  HostLoad between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) const;
  // The load over the last `span` before `to`.
  HostLoad before(std::chrono::steady_clock::time_point to, std::chrono::steady_clock::duration span) const;
  // Over everything read.
  HostLoad whole() const;

 private:
  std::vector<std::string> watched_;
  std::map<std::string, std::chrono::steady_clock::time_point> seen_;
  std::vector<CpuReading> readings_;
};

}  // namespace lineest::lab

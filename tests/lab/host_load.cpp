/*
 * Turns the kernel's running CPU counters into load figures for a stretch of time. A single
 * reading means little by itself; host_load works on the growth between two. LoadLog collects
 * readings through note(), and its queries pick two of them for host_load, so with fewer than two
 * the shares stay unknown.
 */
#include "tests/lab/host_load.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace lineest::lab {

CpuReading read_cpu() {
  CpuReading r;
  r.at = std::chrono::steady_clock::now();
  std::ifstream stat("/proc/stat");
  std::string cpu;
  stat >> cpu;  // "cpu": the sum over all CPUs
  // user nice system idle iowait irq softirq steal (guest time is inside user)
  std::uint64_t v[8] = {};
  for (auto& x : v) stat >> x;
  // A missing or short first line leaves both tick counts at 0.
  if (cpu == "cpu" && stat) {
    for (const auto x : v) r.total_ticks += x;
    r.idle_ticks = v[3] + v[4];
  }
  std::ifstream psi("/proc/pressure/cpu");
  for (std::string line; std::getline(psi, line);) {
    if (line.rfind("some ", 0) != 0) continue;
    const auto at = line.find("total=");
    if (at != std::string::npos) r.wait_us = std::stoll(line.substr(at + 6));
  }
  return r;
}

// An unknown share (-1) fails both tests, so missing figures never count as busy.
bool HostLoad::busy() const {
  return (idle_share >= 0 && idle_share < kBusyIdleShare) || wait_share > kBusyWaitShare;
}

std::string HostLoad::text() const {
  char buf[160];
  const auto pct = [](double share) { return share < 0 ? std::string("?") : std::to_string(static_cast<int>(share * 100 + 0.5)); };
  std::snprintf(buf, sizeof buf, "CPUs idle %s %%, a task waiting for a CPU %s %% of %.1f s (%s)",
                pct(idle_share).c_str(), pct(wait_share).c_str(), seconds, busy() ? "busy" : "not busy");
  return buf;
}

HostLoad host_load(const CpuReading& from, const CpuReading& to) {
  HostLoad load;
  load.seconds = std::chrono::duration<double>(to.at - from.at).count();
  // Idle ticks that went backwards would wrap in the unsigned subtraction, so the share stays
  // unknown. 150 idle of 1000 new ticks give 0.15, which is busy.
  if (to.total_ticks > from.total_ticks && to.idle_ticks >= from.idle_ticks)
    load.idle_share = static_cast<double>(to.idle_ticks - from.idle_ticks) /
                      static_cast<double>(to.total_ticks - from.total_ticks);
  // The counter is in microseconds: 900000 over 3 s gives 0.30.
  if (from.wait_us >= 0 && to.wait_us >= from.wait_us && load.seconds > 0)
    load.wait_share = std::min(1.0, static_cast<double>(to.wait_us - from.wait_us) / 1e6 / load.seconds);
  return load;
}

LoadLog::LoadLog(std::vector<std::string> watched) : watched_(std::move(watched)) {}

void LoadLog::note(const std::string& trace) {
  readings_.push_back(read_cpu());
  // The time kept is that of the first check that found the text, not of its writing.
  for (const std::string& text : watched_)
    if (!seen_.count(text) && trace.find(text) != std::string::npos) seen_[text] = readings_.back().at;
}

bool LoadLog::saw(const std::string& text) const { return seen_.count(text) != 0; }

// An unseen text gives the clock's epoch; saw() tells the two apart.
std::chrono::steady_clock::time_point LoadLog::seen_at(const std::string& text) const {
  const auto it = seen_.find(text);
  return it == seen_.end() ? std::chrono::steady_clock::time_point{} : it->second;
}

HostLoad LoadLog::between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) const {
  if (readings_.size() < 2) return {};
  // With readings at 0, 1, 2 and 3 s, asking for 1.5 to 2.2 picks 1 and 3. Times outside the log
  // fall back to its ends.
  std::size_t a = 0, b = readings_.size() - 1;
  for (std::size_t i = 0; i < readings_.size(); ++i)
    if (readings_[i].at <= from) a = i;
  for (std::size_t i = readings_.size(); i-- > 0;)
    if (readings_[i].at >= to) b = i;
  // Both ends can land on one reading; the next one is then taken, if there is one.
  if (b <= a) b = std::min(a + 1, readings_.size() - 1);
  if (b <= a) return {};
  return host_load(readings_[a], readings_[b]);
}

HostLoad LoadLog::before(std::chrono::steady_clock::time_point to, std::chrono::steady_clock::duration span) const {
  return between(to - span, to);
}

HostLoad LoadLog::whole() const {
  if (readings_.size() < 2) return {};
  return host_load(readings_.front(), readings_.back());
}

}  // namespace lineest::lab

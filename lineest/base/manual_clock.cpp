#include "lineest/base/manual_clock.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "lineest/base/units.h"

namespace lineest {

struct ManualClock::Core {
  std::mutex m;
  std::condition_variable moved;
  std::int64_t now_ns = kStartMonotonicNs;
  std::int64_t limit_ns = kStartMonotonicNs;
  std::thread::id driver = std::this_thread::get_id();  // the thread that made the clock
  std::set<std::thread::id> members;                     // threads that run on this clock
  bool had_members = false;
  std::multimap<std::thread::id, std::int64_t> parked;  // waiting threads and their deadlines
  std::function<bool()> hold;  // run_until's condition: when true, time stops where it is
  int hold_calls = 0;          // waiters asking a copy of hold right now

  // Lock not held. Before time moves for a waiter, run_until's condition is
  // asked; once it holds, the allowance ends at now.
  // The condition may reach into run_until's caller's frame, so run_until
  // returns only once no waiter is inside it any more (hold_calls).
  void check_hold() {
    std::function<bool()> h;
    {
      std::lock_guard g(m);
      if (!hold) return;
      h = hold;
      ++hold_calls;
    }
    bool held = false;
    try {
      held = h();
    } catch (...) {
      held = false;
    }
    h = nullptr;
    std::lock_guard g(m);
    --hold_calls;
    if (held) limit_ns = now_ns;
    moved.notify_all();
  }

  // Lock held. Once every member waits, time jumps to the earliest deadline
  // (at most to the limit); with no member left it runs to the limit. Before
  // the first member joins it stands still.
  void try_advance() {
    if (members.empty()) {
      if (had_members && limit_ns > now_ns) {
        now_ns = limit_ns;
        moved.notify_all();
      }
      return;
    }
    if (parked.size() < members.size()) return;
    std::int64_t next = limit_ns;
    for (const auto& [id, deadline] : parked) next = std::min(next, deadline);
    if (next > now_ns) {
      now_ns = next;
      moved.notify_all();
    }
  }
  // At the limit with every member waiting beyond it (or every member gone).
  bool settled() const {
    if (now_ns < limit_ns) return false;
    if (members.empty()) return had_members;
    if (parked.size() < members.size()) return false;
    for (const auto& [id, deadline] : parked) {
      if (deadline <= now_ns) return false;
    }
    return true;
  }
  void leave(std::thread::id id) {
    std::lock_guard g(m);
    members.erase(id);
    parked.erase(id);
    try_advance();
    moved.notify_all();
  }
};

namespace {

constexpr auto kPoll = std::chrono::milliseconds(1);

// A positive span is at least 1 ns, so a caller that waits out a remainder it
// computed in seconds always sees the clock move.
std::int64_t to_ns(double seconds) {
  if (!(seconds > 0)) return 0;
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(seconds * kNsPerS)));
}

// The clocks the current thread has joined; it leaves them when it ends.
struct Memberships {
  std::vector<std::weak_ptr<ManualClock::Core>> cores;
  ~Memberships() {
    const auto id = std::this_thread::get_id();
    for (auto& w : cores) {
      if (auto core = w.lock()) core->leave(id);
    }
  }
};
thread_local Memberships t_memberships;

}  // namespace

namespace {

// Joins the clock for the calling thread (once).
void join_clock(const std::shared_ptr<ManualClock::Core>& core) {
  bool fresh = false;
  {
    std::lock_guard g(core->m);
    if (std::this_thread::get_id() == core->driver) return;
    fresh = core->members.insert(std::this_thread::get_id()).second;
    core->had_members = true;
  }
  if (fresh) t_memberships.cores.push_back(core);
}

}  // namespace

ManualClock::ManualClock(std::int64_t unix_ms) : core_(std::make_shared<Core>()), unix0_ms_(unix_ms) {}

void ManualClock::attach_thread() { join_clock(core_); }

std::int64_t ManualClock::monotonic_ns() {
  std::lock_guard g(core_->m);
  return core_->now_ns;
}

std::int64_t ManualClock::unix_ms() {
  std::lock_guard g(core_->m);
  return unix0_ms_ + (core_->now_ns - kStartMonotonicNs) / kNsPerMsInt;
}


bool ManualClock::wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double seconds,
                           const std::function<bool()>& stop) {
  join_clock(core_);
  const auto id = std::this_thread::get_id();
  std::int64_t deadline = 0;
  {
    std::lock_guard g(core_->m);
    deadline = core_->now_ns + to_ns(seconds);
  }
  bool is_parked = false;
  for (;;) {
    if (stop && stop()) break;
    // run_until's condition may take the caller's lock: ask it with the lock
    // released, as a wait on cv would.
    lock.unlock();
    core_->check_hold();
    lock.lock();
    if (stop && stop()) break;
    {
      std::lock_guard g(core_->m);
      if (!is_parked) {
        core_->parked.emplace(id, deadline);
        is_parked = true;
      }
      core_->try_advance();
      if (core_->now_ns >= deadline) break;
    }
    cv.wait_for(lock, kPoll);
  }
  if (is_parked) {
    std::lock_guard g(core_->m);
    core_->parked.erase(id);
  }
  return stop && stop();
}

void ManualClock::sleep_until_ns(std::int64_t deadline_ns) {
  join_clock(core_);
  const auto id = std::this_thread::get_id();
  std::unique_lock g(core_->m);
  core_->parked.emplace(id, deadline_ns);
  for (;;) {
    g.unlock();
    core_->check_hold();
    g.lock();
    core_->try_advance();
    if (core_->now_ns >= deadline_ns) break;
    core_->moved.wait_for(g, kPoll);
  }
  core_->parked.erase(id);
}

void ManualClock::advance_s(double seconds) {
  std::lock_guard g(core_->m);
  core_->now_ns += to_ns(seconds);
  core_->limit_ns = std::max(core_->limit_ns, core_->now_ns);
  core_->moved.notify_all();
}

bool ManualClock::run_for(double seconds, std::chrono::milliseconds real_timeout) {
  std::unique_lock g(core_->m);
  core_->members.erase(std::this_thread::get_id());  // the driving thread runs the clock, not on it
  core_->limit_ns = std::max(core_->limit_ns, core_->now_ns) + to_ns(seconds);
  const auto give_up = std::chrono::steady_clock::now() + real_timeout;
  for (;;) {
    core_->try_advance();
    if (core_->settled()) return true;
    if (std::chrono::steady_clock::now() >= give_up) return false;
    core_->moved.wait_for(g, kPoll);
  }
}

bool ManualClock::run_until(const std::function<bool()>& done, double max_seconds,
                            std::chrono::milliseconds real_timeout) {
  {
    std::lock_guard g(core_->m);
    core_->members.erase(std::this_thread::get_id());  // the driving thread runs the clock, not on it
    core_->limit_ns = std::max(core_->limit_ns, core_->now_ns) + to_ns(max_seconds);
    core_->hold = done;
  }
  const auto give_up = std::chrono::steady_clock::now() + real_timeout;
  bool ok = false;
  for (;;) {
    if (done()) {
      ok = true;
      break;
    }
    bool settled = false;
    {
      std::lock_guard g(core_->m);
      core_->try_advance();
      settled = core_->settled();
    }
    // A waiter that found the condition true stops the clock where it is, and
    // the clock then reads settled: the condition is asked once more so that
    // stop is not taken for a spent allowance.
    if (settled || std::chrono::steady_clock::now() >= give_up) {
      ok = done();
      break;
    }
    std::this_thread::sleep_for(kPoll);
  }
  std::unique_lock g(core_->m);
  core_->hold = nullptr;
  core_->moved.wait(g, [this] { return core_->hold_calls == 0; });
  core_->limit_ns = core_->now_ns;  // hold the clock where done() was seen
  return ok;
}

double ManualClock::elapsed_s() {
  std::lock_guard g(core_->m);
  return static_cast<double>(core_->now_ns - kStartMonotonicNs) / kNsPerS;
}

}  // namespace lineest

// The shaper status poller's thread and change lines.
#include "lineest/shaper/veltrac_poller.h"

#include "lineest/base/thread_body.h"

#include <chrono>

namespace lineest {
namespace {

// One run of the tool; a hung tool costs at most this (plus the kill).
constexpr std::uint32_t kQueryTimeoutMs = 3000;
// Shorter periods would run the tool back to back.
constexpr double kMinPeriod_s = 1.0;

// Chooses the wording in store_status: a difference in these fields brings the full status line,
// while a change of shape alone brings the shorter change line.
bool same_except_shape(const VeltracStatus& a, const VeltracStatus& b) {
  return a.installed == b.installed && a.service_running == b.service_running && a.version == b.version &&
         a.build == b.build;
}

}  // namespace

VeltracPoller::VeltracPoller(VeltracInstall install, Query query, Wait wait)
    : query_(std::move(query)), wait_(std::move(wait)) {
  if (!query_) {
    // The install places move into the default query and are not used when the caller supplies
    // one.
    query_ = [install = std::move(install)] { return veltrac_query_status(install, kQueryTimeoutMs); };
  }
  if (!wait_) {
    wait_ = [](std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double seconds,
               const std::function<bool()>& stop) {
      const auto period = std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0));
      // The predicate form rechecks the stop condition on every wake-up, so a spurious one does
      // not start a query early, and a stop() made before the wait began is not missed.
      cv.wait_for(lock, period, stop);
    };
  }
}

VeltracPoller::~VeltracPoller() { stop(); }

void VeltracPoller::start(double period_s) {
  {
    std::lock_guard lock(mutex_);
    // Written so that a NaN period also ends up as the minimum.
    period_s_ = period_s > kMinPeriod_s ? period_s : kMinPeriod_s;
  }
  // Runs before the mutex is taken, because store_status locks it itself and std::mutex is not
  // recursive.
  store_status(query_());
  std::lock_guard lock(mutex_);
  // A second start() while running only refreshes the status and the period, which the thread
  // reads at its next wait.
  if (running_) return;
  running_ = true;
  thread_ = std::thread([this] { run_thread_body("shaper poller", {}, [this] { run(); }); });
}

void VeltracPoller::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wait_(lock, wake_, period_s_, [this] { return !running_; });
    if (!running_) return;
    // Released for the query so that status() and stop() need not wait for the tool; store_status
    // then takes the mutex itself.
    lock.unlock();
    VeltracStatus next = query_();
    store_status(next);
    lock.lock();
  }
}

VeltracStatus VeltracPoller::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::vector<std::string> VeltracPoller::veltrac_take_log_lines() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.swap(lines_);
  return out;
}

void VeltracPoller::stop() {
  {
    std::lock_guard lock(mutex_);
    if (!running_ && !thread_.joinable()) return;
    running_ = false;
  }
  wake_.notify_all();
  // Joined with the mutex released: run() must take it again to see running_ false, so holding it
  // here would deadlock.
  if (thread_.joinable()) thread_.join();
}

void VeltracPoller::store_status(const VeltracStatus& next) {
  std::lock_guard lock(mutex_);
  if (!has_status_) {
    has_status_ = true;
    status_ = next;
    lines_.push_back(veltrac_status_text(next));
    return;
  }
  const VeltracStatus old = status_;
  status_ = next;
  if (same_except_shape(old, next) && old.shape == next.shape) return;  // detail or path alone: silent
  const std::string line = same_except_shape(old, next) ? veltrac_shape_change_text(old.shape, next.shape)
                                                        : veltrac_status_text(next);
  if (!line.empty()) lines_.push_back(line);
}

}  // namespace lineest

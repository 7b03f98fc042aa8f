// Keeps the traffic-shaper product's status current while the estimator runs and
// turns every change into one trace line: a shaper switched on or off changes
// what the estimator measures.
//
// One thread asks the tool once per period (the period runs from the end of one
// query to the start of the next). The mutex guards copies and flags only; the
// query runs unlocked. Readers never wait for a query, except start(), which
// runs the first one itself so that a status and its line exist when it returns.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lineest/shaper/veltrac.h"

namespace lineest {

class VeltracPoller {
 public:
  // One status query (the real one asks the installed tool with 3000 ms).
  using Query = std::function<VeltracStatus()>;
  // Waits on cv (lock held) until stop() is true or seconds have passed.
  using Wait = std::function<void(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double seconds,
                                  const std::function<bool()>& stop)>;

  // Empty query: the installed tool as `install` describes; empty wait: a real timed wait.
  explicit VeltracPoller(VeltracInstall install = {}, Query query = {}, Wait wait = {});
  ~VeltracPoller();
  VeltracPoller(const VeltracPoller&) = delete;
  VeltracPoller& operator=(const VeltracPoller&) = delete;

  // Runs one query now, then polls every period_s (at least 1 s) on the thread,
  // which is started unless it runs already.
  void start(double period_s);
  VeltracStatus status() const;
  // The queued trace lines, oldest first; the queue is left empty.
  std::vector<std::string> veltrac_take_log_lines();
  // Stops and joins the thread; harmless when not started. Not from the poller's thread.
  void stop();
  // Stores a status and queues a line when it differs from the stored one.
  void store_status(const VeltracStatus& next);

 private:
  void run();

  Query query_;
  Wait wait_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  VeltracStatus status_;
  bool has_status_ = false;
  std::vector<std::string> lines_;
  std::thread thread_;
  bool running_ = false;
  double period_s_ = 60.0;
};

}  // namespace lineest

// lineest_driver: runs the line estimator on the console, without the desktop
// host. It takes the estimator's own options (and --driver-seconds N to stop
// by itself, --driver-press rx@S / tx@S to press a burst button, deepcal@S to ask for a Deep Calibration; SIGUSR1
// and SIGUSR2 press the rx and the tx burst button at the moment they arrive), uses the data directory TEQO_CONFIG_DIR names, prints each
// telemetry message as one compact JSON line on standard output and each trace
// line on standard error, and stops cleanly on SIGINT or SIGTERM. It refuses to
// start without a named data folder and explicit probe targets (see
// lineest/core/driver_command.h).
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>
#include <string>

#include <vector>

#include "lineest/core/config.h"
#include "lineest/core/driver_command.h"
#include "lineest/core/estimator.h"
#include "lineest/os/env.h"

namespace {

std::mutex g_out_mutex;

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const lineest::DriverCommand command =
      lineest::check_driver_command(args, [](const char* name) { return lineest::os::env_value(name); });
  if (command.action == lineest::DriverCommand::Action::help) {
    std::fputs(lineest::driver_usage_text().c_str(), stdout);
    return 0;
  }
  if (command.action == lineest::DriverCommand::Action::refuse) {
    std::fprintf(stderr, "lineest_driver: %s\n(lineest_driver --help tells how to run it)\n", command.message.c_str());
    return lineest::kDriverExitUsage;
  }
  const lineest::Config config = lineest::parse_config(args);
  const double seconds = command.seconds;

  // Block the stop and press signals before any thread exists, so only sigtimedwait sees them.
  sigset_t driver_signals;
  sigemptyset(&driver_signals);
  sigaddset(&driver_signals, SIGINT);
  sigaddset(&driver_signals, SIGTERM);
  sigaddset(&driver_signals, SIGUSR1);
  sigaddset(&driver_signals, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &driver_signals, nullptr);

  auto estimator = lineest::make_estimator(config);
  lineest::EstimatorCallbacks callbacks;
  callbacks.on_sample = [](const lineest::Sample& sample) {
    const std::string line = lineest::dump_message(lineest::telemetry_json(sample));
    std::lock_guard lock(g_out_mutex);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  };
  callbacks.on_log = [](const std::string& text) {
    std::lock_guard lock(g_out_mutex);
    std::fputs(text.c_str(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
  };
  estimator->start(std::move(callbacks));

  // Waits until the stop signal or the given second after the start; false on a stop.
  // A press signal meanwhile presses its button (a caller that follows its own
  // timeline, such as the benchmark's traffic plan, presses this way).
  const auto start = std::chrono::steady_clock::now();
  const auto wait_until = [&](double at_s) {
    for (;;) {
      const double left = at_s - std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (at_s > 0 && left <= 0) return true;
      timespec limit {};
      if (at_s > 0) {
        limit.tv_sec = static_cast<time_t>(left);
        limit.tv_nsec = static_cast<long>((left - static_cast<double>(limit.tv_sec)) * 1e9);
      }
      const int sig = at_s > 0 ? sigtimedwait(&driver_signals, nullptr, &limit) : sigwaitinfo(&driver_signals, nullptr);
      if (sig == SIGUSR1) {
        estimator->pressRxBurst();
        continue;
      }
      if (sig == SIGUSR2) {
        estimator->pressTxBurst();
        continue;
      }
      if (sig >= 0) return false;  // a stop signal
      if (errno == EAGAIN) return true;  // the time is up
      if (errno != EINTR) return false;
    }
  };
  bool stopped = false;
  std::vector<std::pair<int, double>> presses = command.presses;
  std::stable_sort(presses.begin(), presses.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  for (const auto& [direction, at_s] : presses) {
    if (seconds > 0 && at_s >= seconds) break;
    if (!wait_until(std::max(at_s, 1e-3))) {
      stopped = true;
      break;
    }
    if (direction == 0) {
      estimator->pressRxBurst();
    } else if (direction == 1) {
      estimator->pressTxBurst();
    } else {
      estimator->requestDeepCal();
    }
  }
  if (!stopped) wait_until(seconds);
  estimator->cancel();
  estimator->stop();
  {
    const std::string info = lineest::dump_message(lineest::adapter_info_json(estimator->adapterInfo()));
    std::lock_guard lock(g_out_mutex);
    std::fputs((info + "\n").c_str(), stdout);
  }
  estimator.reset();
  return 0;
}

// Figures of the rx burst button on known seats (run by hand with
// --gtest_also_run_disabled_tests; never in CI): per shaped line on a home LAN
// in a private range, a known seat (NIC law stored, both lines and a shaped
// burst pass seeded as earlier runs would have left them) gets one rx press;
// printed are the value against the shaped downlink, the bytes the press put
// through the client's interface (from the sweep's first trace line to its
// outcome) and iperf3's bytes for a 10 s download on the same line.
#include <gtest/gtest.h>

#include <cstdlib>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lineest/store/data_files.h"
#include "lineest/store/line_store.h"
#include "lineest/store/files.h"
#include "tests/lab/driver_support.h"
#include "tests/lab/lab_support.h"
#include "tests/support/temp_dir.h"

namespace lineest::lab {
namespace {

using namespace std::chrono_literals;
using testing_support::ScopedEnv;
using testing_support::TempDir;

std::map<std::string, long long> line_counters() {
  std::map<std::string, long long> m;
  std::istringstream in(lab_sh({"counters"}).out);
  std::string name;
  long long bytes = 0;
  while (in >> name >> bytes) m[name] = bytes;
  return m;
}

// The program's bytes across the line (stem "client") or the traffic script's ("script").
long long both_ways(const std::map<std::string, long long>& c, const std::string& stem = "client") {
  const auto get = [&](const std::string& k) { return c.count(k) ? c.at(k) : 0LL; };
  return get(stem + "_line_up") + get(stem + "_line_down");
}

// Bytes both ways through the client's interface.
long long client_bytes() {
  const CommandResult r = run_in("client", {"cat", "/sys/class/net/cli0/statistics/rx_bytes",
                                            "/sys/class/net/cli0/statistics/tx_bytes"});
  std::istringstream in(r.out);
  long long rx = 0, tx = 0;
  in >> rx >> tx;
  return rx + tx;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

double last_rx_cand_kbit(const std::string& out) {
  double v = 0;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.value("type", "") == "telemetry" && j.value("rx_cand", 0.0) > 0) v = j["rx_cand"];
  }
  return v;
}

// The fit's verdict and abstain reason of the newest press record with a ladder.
std::string last_ladder_verdict(const std::string& config_dir) {
  const auto doc = nlohmann::json::parse(read_file(config_dir + "/press_log.json"), nullptr, false);
  std::string v;
  if (doc.is_discarded() || !doc.contains("recs") || !doc["recs"].is_array()) return v;
  for (const auto& r : doc["recs"])
    if (r.contains("ladder")) {
      const auto& l = r["ladder"];
      char fit[96];
      std::snprintf(fit, sizeof fit, " crossing %.0f span %.0f kbit/s knee %.0f B", l.value("crossing_kbit", 0.0),
                    l.value("span_kbit", 0.0), l.value("knee_b", 0.0));
      v = l.value("verdict", "") + " " + l.value("abstain", "") + fit;
    }
  return v;
}

TEST(RxPressBench, DISABLED_KnownSeatPressPerLine) {
  struct Line {
    const char* profile;
    double down, up;
  };
  // A line without a profile is shaped to its rates on the lab's defaults.
  const Line lines[] = {{"dsl-2-0.5", 2, 0.5}, {"", 10, 2},          {"", 20, 5},
                        {"default", 40, 8},     {"cable-50-10", 50, 10}, {"", 100, 30}, {"cable-300-50", 300, 50}};
  // TQLX_BENCH_DOWN_MBIT picks one line by its downlink.
  const char* only = std::getenv("TQLX_BENCH_DOWN_MBIT");
  // TQLX_BENCH_PRESSES sets the presses a line (3).
  const int presses = std::getenv("TQLX_BENCH_PRESSES") ? std::atoi(std::getenv("TQLX_BENCH_PRESSES")) : 3;
  std::printf("\n%-13s %-5s %-10s %8s %12s %s\n", "profile", "press", "rx_cand", "error", "press_bytes", "outcome");
  for (const Line& l : lines) {
    if (only && std::atof(only) != l.down) continue;
    char name_buf[32];
    std::snprintf(name_buf, sizeof name_buf, "%.0f-%.0f", l.down, l.up);
    const char* name = *l.profile ? l.profile : name_buf;
    LabParams p = *l.profile ? LabParams{} : shaped_line(l.down, l.up);
    p.profile = l.profile;
    p.extra_args = {"--lan", "rfc1918"};
    LabGuard guard(p);
    if (unavailable_reason() || !guard.up()) GTEST_SKIP() << "lab: " << guard.error();
    set_lab_probe_targets();
    for (int press = 0; press < presses; ++press) {
      TempDir dir;
      ScopedEnv config("TEQO_CONFIG_DIR", dir.path().c_str());
      accept_terms(dir.path());
      const std::string seat = make_known_seat(l.down * 125000, l.up * 125000);
      if (!seat.empty()) {
        std::printf("%-13s %-5d no known seat: %s\n", name, press, seat.c_str());
        continue;
      }
      CommandResult r;
      std::thread run([&] { r = run_in("client", lab_driver_args("50", {"--driver-press", "rx@32"}), 90s); });
      const std::string trace = dir.path() + "/trace.txt";
      long long at_sweep = -1, at_end = -1;
      std::string outcome = "none";
      const auto deadline = std::chrono::steady_clock::now() + 80s;
      while (std::chrono::steady_clock::now() < deadline) {
        const std::string t = read_file(trace);
        const std::size_t sweep = t.find("rx burst: ladder sweep at ");
        // The client's own interface counters, read in milliseconds (the lab's
        // counter script takes seconds on a busy machine, as long as a sweep).
        if (at_sweep < 0 && sweep != std::string::npos) at_sweep = client_bytes();
        if (sweep != std::string::npos) {
          const std::size_t done = t.find("rx burst ballpark", sweep);
          const std::size_t gate = t.find("rx burst: fresh ladder", sweep);
          if (done != std::string::npos || gate != std::string::npos) {
            at_end = client_bytes();
            const std::size_t from = done != std::string::npos ? done : gate;
            outcome = t.substr(from, t.find('\n', from) - from);
            break;
          }
        }
        if (t.find("rx burst skipped") != std::string::npos || t.find("rx burst press ignored") != std::string::npos) {
          const std::size_t from = t.find("rx burst skipped") != std::string::npos ? t.find("rx burst skipped")
                                                                                  : t.find("rx burst press ignored");
          outcome = t.substr(from, t.find('\n', from) - from);
          break;
        }
        std::this_thread::sleep_for(50ms);
      }
      run.join();
      // Without a commit the candidate is the seeded line's: no value of the press.
      const bool committed =
          outcome.rfind("rx burst ballpark ", 0) == 0 && outcome.find("abstained") == std::string::npos;
      const double rx = committed ? last_rx_cand_kbit(r.out) / 1000 : 0.0;
      const double err = rx > 0 ? (rx / l.down - 1) * 100 : 0;
      std::printf("%-13s %-5d %-10.2f %7.1f%% %12lld %s [%s]\n", name, press, rx, err,
                  at_sweep >= 0 && at_end >= 0 ? at_end - at_sweep : -1LL, outcome.c_str(),
                  last_ladder_verdict(dir.path()).c_str());
      // The fit as the trace gives it: crossing with its interval, the tx band.
      const std::string t = read_file(trace);
      if (outcome == "none") {
        // No press traced: the lines on the ladder and the button say why.
        std::istringstream lines(t);
        std::string l;
        while (std::getline(lines, l))
          if (l.find("ladder") != std::string::npos || l.find("rx burst") != std::string::npos)
            std::printf("    %s\n", l.c_str());
      }
      const std::size_t fit = t.find("rx ladder (rx.burst.ballpark): ");
      if (fit != std::string::npos) std::printf("    %s\n", t.substr(fit, t.find('\n', fit) - fit).c_str());
    }
    const auto before = line_counters();
    const bool iperf = iperf_transfer("server", lab_addr("server"), "5218", "10", {"-R"});
    const auto after = line_counters();
    std::printf("%-13s iperf3 -R 10 s: %s, %lld bytes on the line\n", name, iperf ? "ran" : "failed",
                both_ways(after, "script") - both_ways(before, "script"));
  }
}

}  // namespace
}  // namespace lineest::lab

// Organic bursts in the line lab: the console driver captures each burst and
// the epoch evaluation writes exactly one epoch line for it ("burst on #N ..."
// ending in the abstaining text or a commit's verdict), and every epoch it
// evaluated is recorded (TEQO_EPOCH_RECORD_DIR) as a record that replays.
// With TEQO_EPOCH_FIXTURE_OUT naming a folder, the records are copied there
// (that is how tests/fixtures/epoch_*.json were made).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lineest/core/config.h"
#include "lineest/estimator/epoch_record.h"
#include "lineest/estimator/real_estimator.h"
#include "tests/lab/driver_support.h"
#include "tests/lab/lab_support.h"
#include "tests/support/temp_dir.h"

namespace lineest::lab {
namespace {

using namespace std::chrono_literals;

// The upload is fast enough to pass the trigger (lowered to 4 Mbit/s below).
constexpr double kDownMbit = 40;
constexpr double kUpMbit = 20;
constexpr const char* kIperfPort = "5241";
constexpr const char* kIperfLanPort = "5242";
constexpr const char* kTrafficSeconds = "5";

std::vector<std::string> epoch_lines(const std::string& err) {
  std::vector<std::string> out;
  std::istringstream in(err);
  std::string line;
  while (std::getline(in, line)) {
    const std::string text = unstamped_trace_line(line);
    if (text.rfind("burst on #", 0) == 0) out.push_back(text);
  }
  return out;
}

class EpochLabTest : public DriverLabTest<EpochLabTest> {
 public:
  static LabParams lab_params() { return shaped_line(kDownMbit, kUpMbit); }
};

TEST_F(EpochLabTest, EachOrganicBurstWritesOneEpochLineAndIsRecorded) {
  testing_support::TempDir records;
  ASSERT_FALSE(records.path().empty());
  testing_support::ScopedEnv record_env(kEpochRecordDirEnv, records.path().c_str());
  // Short captures and a short back-off base, so every phase gets its capture.
  const std::vector<std::string> args = {driver_path(), "--driver-seconds", "90",   "--sat-probe-host",
                                         lab_addr("server"), "--flood-host", lab_addr("sink"),
                                         "--burst", "1", "--cooldown", "0.2", "--trigger-mbit", "4"};
  CommandResult run;
  // 90 s of driver plus its start and stop; generous, since a machine busy with
  // other work once pushed the whole run past 110 s (the prompt stop itself is
  // the driver test's to check).
  std::thread driver([&] { run = run_in("client", args, 150s); });
  std::this_thread::sleep_for(19s);  // after the start-up probes (hop survey, gate, k-trains)
  const std::string server = lab_addr("server");
  iperf_transfer("router", lab_addr("router"), kIperfLanPort, kTrafficSeconds, {"-R", "-b", "200M"});  // LAN only
  std::this_thread::sleep_for(3s);
  iperf_transfer("server", server, kIperfPort, kTrafficSeconds, {"--bidir"});  // both ways
  std::this_thread::sleep_for(3s);
  iperf_transfer("server", server, kIperfPort, kTrafficSeconds, {"-R"});  // download
  std::this_thread::sleep_for(3s);
  iperf_transfer("server", server, kIperfPort, kTrafficSeconds, {});  // upload
  driver.join();
  ASSERT_TRUE(run.ok()) << run.err;

  const auto lines = epoch_lines(run.err);
  ASSERT_GE(lines.size(), 3u) << run.err;
  for (const auto& whole : lines) {
    // One epoch line per burst, ending in the decision's outcome: nothing
    // committed (abstaining), a commit's verdict, or a discard (the gateway's
    // WAN meter counted it on the LAN: an epoch decided once its transfer
    // ended is judged on the meter's reads over all of it; or its path failed it).
    // The reading gate's account of a follow reading the decision handed it
    // may come after the outcome.
    std::string line = whole;
    const std::string dash = "  \xE2\x80\x94  ";
    for (std::size_t at = line.rfind(dash); at != std::string::npos; at = line.rfind(dash)) {
      const std::string tail = line.substr(at + dash.size());
      if (!tail.starts_with("tx gate: ") && !tail.starts_with("rx gate: ")) break;
      line.erase(at);
    }
    const bool abstains = line.ends_with("(not confident - abstaining)");
    const bool commits = line.ends_with("]");
    const bool discarded = line.ends_with("LAN-local (gateway WAN meter): epoch discarded, no commit") ||
                           line.find("epoch discarded, no reading: ") != std::string::npos;
    EXPECT_TRUE(abstains || commits || discarded) << whole;
  }
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(records.path())) files.push_back(e.path().string());
  EXPECT_EQ(files.size(), lines.size());
  for (const auto& f : files) {
    const auto record = read_epoch_record(f);
    ASSERT_TRUE(record.has_value()) << f;
    EXPECT_EQ(record->note.rfind("burst on #", 0), 0u) << record->note;
    RealEstimator replayer{Config{}};
    const auto replayed = replay_epoch_record(replayer, *record);
    ASSERT_FALSE(replayed.empty());
    // The epoch line ends the replay, or comes just before the "LINE SPEED" line of a commit.
    std::size_t last = replayed.size() - 1;
    if (last > 0 && replayed[last].rfind("  LINE SPEED  ", 0) == 0) --last;
    EXPECT_EQ(replayed[last].rfind(record->note, 0), 0u) << replayed[last];
  }
  if (const char* out = std::getenv("TEQO_EPOCH_FIXTURE_OUT")) {
    for (const auto& f : files)
      std::filesystem::copy_file(f, std::filesystem::path(out) / std::filesystem::path(f).filename(),
                                 std::filesystem::copy_options::overwrite_existing);
  }
}

}  // namespace
}  // namespace lineest::lab

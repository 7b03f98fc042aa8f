// Helpers for lab tests that run the console driver or move traffic over the
// lab line: where the driver is, its trace read as lines, the consent record
// floods need, waiting for a trace line, one iperf3 transfer, the log of an
// estimator run in this process, the usage-dump outbox and the capture group.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lineest/core/estimator.h"
#include "lineest/store/store_records.h"
#include "tests/lab/lab_support.h"

namespace lineest::lab {

// The console driver built beside the lab test binary.
std::string driver_path();

// The trace text (the driver's stderr or trace.txt) as lines without their time stamps.
std::vector<std::string> trace_lines(const std::string& text);

// The lines that contain text.
std::vector<std::string> lines_with(const std::vector<std::string>& lines, const std::string& text);
bool any_line_has(const std::vector<std::string>& lines, const std::string& text);

// What a tx press's band search gave, from its trace: a measurement within
// `tolerance` of the shaped uplink, or, when its drains did not agree (a busy
// host delays markers), a ballpark that says so and still reads this line
// (within 30 %). Fails the test otherwise; true when it was a measurement.
// `value_kbit` is the press log's value.
bool expect_tx_press_reading(const std::vector<std::string>& lines, double value_kbit, double up_mbit,
                             double tolerance);

// Writes the window record of a user who accepted the terms into config_dir:
// the program floods nothing without it.
void accept_terms(const std::string& config_dir);

// Waits until config_dir/trace.txt contains text; false after timeout.
bool wait_for_trace(const std::string& config_dir, const std::string& text,
                    std::chrono::milliseconds timeout = std::chrono::seconds{40});

// Waits until config_dir/trace.txt holds every text, each after the one before;
// false after timeout.
bool wait_for_trace_in_order(const std::string& config_dir, const std::vector<std::string>& texts,
                             std::chrono::milliseconds timeout);

// config_dir/trace.txt as it stands (empty when there is none).
std::string read_trace(const std::string& config_dir);

// True when trace holds every text, each after the one before.
bool has_in_order(const std::string& trace, const std::vector<std::string>& texts);

// Stops the console driver whose data directory is config_dir (the one a test
// started with TEQO_CONFIG_DIR set to it) as its own SIGTERM handling does: it
// ends its run cleanly, as at the end of --driver-seconds. True when one was told.
bool stop_driver(const std::string& config_dir);

// Runs the console driver (args, in the client namespace, within limit) with
// config_dir as its data directory, and stops it (stop_driver) `linger` after
// its trace first satisfies done, which sees what this run has added to
// trace.txt so far (a data directory used before holds earlier runs'). When
// the trace never does, the run ends at its own length; a driver that ends
// first is not waited for.
CommandResult run_driver_until(const std::vector<std::string>& args, std::chrono::milliseconds limit,
                               const std::string& config_dir,
                               const std::function<bool(const std::string& trace)>& done,
                               std::chrono::milliseconds linger);

// One iperf3 transfer from the client to a one-shot server started for it in
// server_host at addr:port. The client retries while the server is not
// listening yet; extra goes to the client (e.g. {"-R"} for a download).
// True when the client ran to its end.
bool iperf_transfer(const std::string& server_host, const std::string& addr, const std::string& port,
                    const std::string& seconds, const std::vector<std::string>& extra = {});

// Points the program's path probes at lab addresses only (the server and the ISP hop).
void set_lab_probe_targets();

// The store key of the client's seat behind the lab router (its NIC's and the
// router's LAN MAC); empty when they cannot be read.
std::string lab_seat_key();

// Seeds the store in $TEQO_CONFIG_DIR with the client's seat as a run before
// would have left it: fill sets the seat's fields. False when it could not.
bool seed_lab_seat(const std::function<void(SeatRecord&)>& fill);

// The seat of a run a minute ago that committed a download line of rx_Bps.
void commit_rx(SeatRecord& seat, double rx_Bps);

// The console driver run for `seconds` with lab targets only (the lab's server
// for the path probes, its sink for floods); extra arguments last.
std::vector<std::string> lab_driver_args(const std::string& seconds, const std::vector<std::string>& extra = {});

// The counter law a start's probe stores for the lab client's veth (the
// router sends a reply's fragments back to back, so the veth counts them in
// one batch a few microseconds long), measured at t_s.
NicFp veth_counter_law(double t_s);

// The client's seat in $TEQO_CONFIG_DIR as earlier runs on this line would have
// left it: a first start (five tries at most) stores the adapter's counter
// law, then the seat gets both line values (bytes/s) and a router that passes
// cold bursts at the download rate, a minute old. On a machine so busy that no
// start times the counters, the seat gets the law such a start stores
// (veth_counter_law). with_law false: one start, whatever law it found (for a
// test that sets the law itself). Empty when done, else why not.
std::string make_known_seat(double down_Bps, double up_Bps, bool with_law = true);

// The log lines of an estimator run in this process, gathered from its on_log
// callback. hook, when set, sees each line first (on the logging thread).
class LogLines {
 public:
  std::function<void(const std::string&)> hook;
  EstimatorCallbacks callbacks();
  bool has(const std::string& part);
  bool wait_for(const std::string& part, std::chrono::seconds limit);
  std::string text();
  void print_with(const std::string& part);  // to the test's output

 private:
  bool has_locked(const std::string& part) const;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// The estimator's settings for a run in the client namespace: every target a
// lab address; manual_s > 0 asks for a manual usage-dump run of that length.
Config lab_estimator_config(double manual_s);

// The files in the usage-dump outbox of config_dir.
std::vector<std::string> usage_outbox_files(const std::string& config_dir);

// This process in the capture group for a scope (as a member's session has it).
class CaptureGroupMember {
 public:
  CaptureGroupMember();
  ~CaptureGroupMember();
  CaptureGroupMember(const CaptureGroupMember&) = delete;
  CaptureGroupMember& operator=(const CaptureGroupMember&) = delete;
  bool ok() const { return ok_; }

 private:
  std::vector<gid_t> saved_;
  bool ok_ = false;
};

// A stand-in NAS at addr on the client's link (the router's LAN side answers
// for it); it goes with the lab's router namespace at tear-down.
void add_stand_in_nas(const std::string& addr);
// An address on the client's link (the router's LAN /24, host 9) for such a NAS,
// whichever range the lab's home LAN uses.
std::string stand_in_nas_addr();

// A suite that runs the program in one lab: Derived::lab_params() says the line
// (public, static); the lab is up for the whole suite and every probe target is
// a lab address. A derived SetUp calls this one first and returns when skipped.
template <class Derived>
class DriverLabTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { guard_ = std::make_unique<LabGuard>(Derived::lab_params()); }
  static void TearDownTestSuite() { guard_.reset(); }
  void SetUp() override {
    TEQO_LAB_REQUIRE(*guard_);
    set_lab_probe_targets();
  }
  static inline std::unique_ptr<LabGuard> guard_;
};

// The capture helper installed as an administrator installs it
// (scripts/install-capture.sh: group, owner, mode, capability) into a private
// prefix under /tmp, with the helper built beside the lab test binary.
struct CaptureHelperInstall {
  std::string prefix;  // empty when no folder could be made
  std::string helper;  // the installed helper
  CommandResult result;
  bool ok() const { return !prefix.empty() && result.ok(); }
};
CaptureHelperInstall install_capture_helper();
void remove_capture_helper(CaptureHelperInstall& install);

// A DriverLabTest whose suite also has the capture helper installed.
template <class Derived>
class CaptureHelperLabTest : public DriverLabTest<Derived> {
 protected:
  static void SetUpTestSuite() {
    DriverLabTest<Derived>::SetUpTestSuite();
    install_ = install_capture_helper();
  }
  static void TearDownTestSuite() {
    remove_capture_helper(install_);
    DriverLabTest<Derived>::TearDownTestSuite();
  }
  void SetUp() override {
    DriverLabTest<Derived>::SetUp();
    if (this->IsSkipped()) return;
    ASSERT_TRUE(install_.ok()) << install_.result.out << install_.result.err;
  }
  static inline CaptureHelperInstall install_;
};

}  // namespace lineest::lab

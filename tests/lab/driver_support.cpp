/*
 * Runs the console driver and lab tools as child processes and judges them by what they leave
 * behind, mainly the text of trace.txt or stderr. The waiting functions poll by rereading the
 * whole trace, and run_driver_until pairs that polling with a worker thread and a SIGTERM to the
 * process found through /proc. The seat functions prepare the store for a run: they read two MACs
 * in the lab, build a key from them and save records under it, so the lab must be up first.
 * LogLines does the same job for an estimator inside this process, with a mutex between the
 * logging and the test thread.
 */
#include "tests/lab/driver_support.h"

#include <cstdio>
#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>

#include "lineest/estimator/epoch_record.h"
#include "lineest/os/clock.h"
#include "lineest/store/data_files.h"
#include "lineest/store/line_store.h"
#include "tests/lab/lab_support.h"

namespace lineest::lab {

using namespace std::chrono_literals;

// Resolved from the running test binary, so the working directory does not matter: a binary
// /b/lab_tests gives /b/tools/driver/lineest_driver.
std::string driver_path() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (exe.parent_path() / "tools/driver/lineest_driver").string();
}

CaptureHelperInstall install_capture_helper() {
  CaptureHelperInstall install;
  // A writable array, because mkdtemp replaces the X's in place.
  char dir[] = "/tmp/tqlx-capture-XXXXXX";
  if (mkdtemp(dir) == nullptr) return install;
  // Set before the script runs, so that remove_capture_helper can delete the folder of a failed
  // install too.
  install.prefix = dir;
  std::error_code ec;
  const auto build = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  install.result = run_command({std::string(TEQO_SOURCE_DIR) + "/scripts/install-capture.sh", "--prefix",
                                install.prefix, "--helper", (build / "tools/capture/teqo-capture").string()});
  install.helper = install.prefix + "/libexec/teqo-ledrix/teqo-capture";
  return install;
}

// Resetting the struct empties prefix, which makes a second call do nothing.
void remove_capture_helper(CaptureHelperInstall& install) {
  if (!install.prefix.empty()) std::filesystem::remove_all(install.prefix);
  install = CaptureHelperInstall{};
}

// A last line without a newline still counts as a line; empty text gives no lines.
std::vector<std::string> trace_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(unstamped_trace_line(line));
  return out;
}

std::vector<std::string> lines_with(const std::vector<std::string>& lines, const std::string& text) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) out.push_back(l);
  return out;
}

bool expect_tx_press_reading(const std::vector<std::string>& lines, double value_kbit, double up_mbit,
                             double tolerance) {
  // A fraction of the shaped rate: at 20 Mbit/s the ballpark may lie between 14000 and 26000
  // kbit/s.
  constexpr double kBallparkBand = 0.3;
  const auto measured = lines_with(lines, "tx burst MEASURED (burst-overflow): ");
  const auto untrusted = lines_with(lines, "tx burst ballpark (burst-overflow, timing untrusted): ");
  // Not fatal, so the value is still checked after a wrong count. With neither line present the
  // ballpark branch below is taken and the result is false.
  EXPECT_EQ(measured.size() + untrusted.size(), 1u) << "one tx press, one outcome";
  if (measured.empty()) {
    EXPECT_NEAR(value_kbit, up_mbit * 1000, up_mbit * 1000 * kBallparkBand);
    std::printf("[figures] tx press: %.0f kbit/s on %.0f shaped, a ballpark (timing untrusted)\n", value_kbit,
                up_mbit * 1000);
    return false;
  }
  // The tolerance is a fraction as well: 0.05 at 20 Mbit/s allows 1000 kbit/s either way.
  EXPECT_NEAR(value_kbit, up_mbit * 1000, up_mbit * 1000 * tolerance) << measured[0];
  std::printf("[figures] tx press: %.0f kbit/s on %.0f shaped, measured\n", value_kbit, up_mbit * 1000);
  return true;
}

bool any_line_has(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// The stream is a temporary, so the file is flushed and closed when the statement ends, before a
// caller can start a driver that reads it. An earlier window.json is overwritten.
void accept_terms(const std::string& config_dir) {
  std::ofstream(config_dir + "/window.json")
      << R"({"graphs":null,"group":"graphs","panel":null,"prefs":{"consent":{"build":2112,"dumpUpload":false,"licenseAccepted":true,"version":1}}})"
      << "\n";
}

// Searches the whole file, so a text left by an earlier run in the same directory also counts. A
// timeout of zero returns false without reading.
bool wait_for_trace(const std::string& config_dir, const std::string& text, std::chrono::milliseconds timeout) {
  const std::string trace = config_dir + "/trace.txt";
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Opened afresh each round: a file that does not exist yet reads as empty, and one replaced
    // meanwhile is picked up.
    std::ifstream in(trace);
    const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (body.find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(500ms);
  }
  return false;
}

bool has_in_order(const std::string& trace, const std::vector<std::string>& texts) {
  std::size_t at = 0;
  for (const auto& text : texts) {
    at = trace.find(text, at);
    if (at == std::string::npos) return false;
    // Going on behind the match makes a repeated text need a second occurrence: in "a b a" the
    // texts a, a are found at 0 and 4, while b, b fail. An empty list gives true.
    at += text.size();
  }
  return true;
}

std::string read_trace(const std::string& config_dir) {
  std::ifstream in(config_dir + "/trace.txt");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The order is checked from the start of the file each round, so all texts must stand in it at the
// same moment.
bool wait_for_trace_in_order(const std::string& config_dir, const std::vector<std::string>& texts,
                             std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (has_in_order(read_trace(config_dir), texts)) return true;
    std::this_thread::sleep_for(500ms);
  }
  return false;
}

bool stop_driver(const std::string& config_dir) {
  // The /proc exe link holds a resolved path, so symlinks in the driver's own path must be
  // resolved before the two can compare equal.
  const std::string exe = std::filesystem::weakly_canonical(driver_path()).string();
  const std::string wanted = "TEQO_CONFIG_DIR=" + config_dir;
  bool told = false;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only all-digit entries of /proc are processes; this also keeps std::stol below from throwing
    // on other names.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end during the scan or refuse the read; its path is then empty and does not
    // match.
    std::error_code link_ec;
    if (std::filesystem::read_symlink(entry.path() / "exe", link_ec).string() != exe) continue;
    // environ holds NUL-separated entries. Whole entries are compared, so a driver in /tmp/ab is
    // not taken for the one in /tmp/a.
    std::ifstream env(entry.path() / "environ", std::ios::binary);
    std::string var;
    bool ours = false;
    while (std::getline(env, var, '\0')) ours = ours || var == wanted;
    // Success means the signal was sent, not that the driver has ended; waiting for that is left
    // to the caller.
    if (ours && kill(static_cast<pid_t>(std::stol(name)), SIGTERM) == 0) told = true;
  }
  return told;
}

CommandResult run_driver_until(const std::vector<std::string>& args, std::chrono::milliseconds limit,
                               const std::string& config_dir,
                               const std::function<bool(const std::string& trace)>& done,
                               std::chrono::milliseconds linger) {
  // A data directory used before holds earlier runs' trace: only this run's counts
  // (all of it once the file has been rotated, when it is shorter than before).
  std::size_t before = read_trace(config_dir).size();
  // Needs no lock: the worker writes it and this thread reads it only after the join.
  CommandResult result;
  std::atomic<bool> ended{false};
  std::thread driver([&] {
    result = run_in("client", args, limit);
    ended = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    const std::string trace = read_trace(config_dir);
    // With 5000 bytes before and 300 now, done gets all 300. Without the reset, substr would throw
    // for a start beyond the end.
    if (trace.size() < before) before = 0;
    if (done(trace.substr(before))) {
      const auto stop_at = std::chrono::steady_clock::now() + linger;
      while (!ended && std::chrono::steady_clock::now() < stop_at) std::this_thread::sleep_for(100ms);
      if (!ended) stop_driver(config_dir);
      break;
    }
    std::this_thread::sleep_for(250ms);
  }
  // Reached on timeout as well as after a stop: it lets the driver finish its shutdown and fills
  // result, and a std::thread destroyed while joinable would terminate the test.
  driver.join();
  return result;
}

bool iperf_transfer(const std::string& server_host, const std::string& addr, const std::string& port,
                    const std::string& seconds, const std::vector<std::string>& extra) {
  constexpr int kConnectAttempts = 10;
  // Leaves 30 s beyond the transfer itself: "10" gives a limit of 40 s. seconds must be a number,
  // or std::stoi throws.
  const auto limit = std::chrono::seconds{std::stoi(seconds) + 30};
  // -1 makes the server exit after one client, which lets the join below return; if no client gets
  // through, the limit has to end it.
  std::thread server([&] { run_in(server_host, {"iperf3", "-s", "-1", "-B", addr, "-p", port}, limit); });
  std::vector<std::string> argv = {"iperf3", "-c", addr, "-p", port, "-t", seconds};
  argv.insert(argv.end(), extra.begin(), extra.end());
  bool ran = false;
  for (int attempt = 0; attempt < kConnectAttempts && !ran; ++attempt) {
    // Waits before the first attempt too, as the server thread has only just started.
    std::this_thread::sleep_for(300ms);
    ran = run_in("client", argv, limit).ok();
  }
  server.join();
  return ran;
}

// "replace" also succeeds when the address is already there, so repeated calls do no harm.
void add_stand_in_nas(const std::string& addr) {
  run_in("router", {"ip", "addr", "replace", addr + "/24", "dev", "lan0"});
}

std::string stand_in_nas_addr() {
  const std::string router = lab_addr("router");
  // Keeps everything up to and including the last dot, so a router address ending in .1 becomes
  // the same address ending in .9.
  return router.substr(0, router.rfind('.') + 1) + "9";
}

// Changes this process's environment and overwrites an earlier value, so call it before starting
// whatever is to read it.
void set_lab_probe_targets() {
  setenv("TEQO_PATH_PROBE_TARGETS", (lab_addr("server") + "," + lab_addr("isp")).c_str(), 1);
}

namespace {

// Strips the newline that sysfs puts after a value, which would otherwise end up in the key. Empty
// output stays empty, and lab_seat_key checks for that.
std::string first_line(std::string s) {
  s = s.substr(0, s.find('\n'));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::string router_lan_mac() { return first_line(run_in("router", {"cat", "/sys/class/net/lan0/address"}).out); }

}  // namespace

std::string lab_seat_key() {
  const std::string nic = first_line(run_in("client", {"cat", "/sys/class/net/cli0/address"}).out);
  const std::string line = router_lan_mac();
  // One missing MAC is enough to give up, since half a pair would name a seat that does not exist.
  if (nic.empty() || line.empty()) return {};
  return seat_key(nic, line);
}

bool seed_lab_seat(const std::function<void(SeatRecord&)>& fill) {
  const std::string key = lab_seat_key();
  if (key.empty()) return false;
  // Starts from an empty store instead of loading the saved one, unlike make_known_seat.
  LineStore seed;
  seed.line_record(router_lan_mac());
  fill(seed.seat_record(key));
  return seed.save() == StoreSaveResult::written;
}

// The rate is in bytes per second: a 100 Mbit/s line is 12500000.
void commit_rx(SeatRecord& seat, double rx_Bps) { seat.rx_committed = {rx_Bps, unix_time_s() - 60, 3}; }

std::vector<std::string> lab_driver_args(const std::string& seconds, const std::vector<std::string>& extra) {
  std::vector<std::string> a = {driver_path(), "--driver-seconds", seconds, "--sat-probe-host", lab_addr("server"),
                                "--flood-host", lab_addr("sink")};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

NicFp veth_counter_law(double t_s) {
  // As a probe read it in the lab (2026-12-17): "pkt timer-batched
  // ~14B/14pkt @ 0.00ms | byte timer-batched ~20084B/14pkt @ 0.00ms; onset
  // clock: byte counter ~5us".
  NicFp fp;
  // Goes through pointers so that the changes land in fp itself; the two laws differ only in
  // quantum_b.
  for (NicLaw* law : {&fp.pkt_law, &fp.byte_law}) {
    law->klass = "timer_batched";
    law->batch_pkts = 14;
    law->batch_period_us = 5;
    law->confidence = 1;
  }
  fp.pkt_law.quantum_b = 14;
  fp.byte_law.quantum_b = 20084;
  fp.finest_counter = "byte";
  fp.onset_res_us = 5;
  // These figures belong together: a payload of 20000 in units of 1429 takes 14 fragments, as 13
  // carry only 18577, and 14 is the batch size above.
  fp.probe_payload = 20000;
  fp.frame_wire = 1434;
  fp.frag_unit_b = 1429;
  fp.n_trials = 8;
  fp.t = t_s;
  return fp;
}

std::string make_known_seat(double down_Bps, double up_Bps, bool with_law) {
  bool law = false;
  // The echo law needs the counter reads on time; on a busy host a start may
  // find none, and a later one does.
  const int starts = with_law ? 5 : 1;
  // Stops at the first start whose stderr reports the law, so a quiet machine needs just one run.
  for (int start = 0; start < starts && !law; ++start) {
    const CommandResult first = run_in("client", lab_driver_args("14"), 60s);
    if (!first.ok()) return first.err;
    law = first.err.find("NIC fp: pkt ") != std::string::npos;
  }
  // Loaded only after the starts have ended: they store the counter law themselves, and a copy
  // read earlier would lack it when saved.
  LineStore store = LineStore::load(line_store_path());
  const double now = unix_time_s();
  const std::string key = lab_seat_key();
  // The key is the NIC's and the line's id joined by a bar: "aa|bb" selects aa and bb. An empty
  // key has no bar and fails here too.
  const std::size_t bar = key.find('|');
  if (bar == std::string::npos) return "no seat key for the client (" + key + ")";
  // Must come before cur_line and cur_nic are used below.
  store.select(key.substr(0, bar), key.substr(bar + 1));
  SeatRecord& seat = store.seat_record(key);
  seat.tx_committed = {up_Bps, now - 60, 3};
  seat.rx_committed = {down_Bps, now - 60, 3};
  store.line_record(store.cur_line).burst_pass = BurstPass{.bps = down_Bps, .t = now - 60};
  if (with_law && !law) {
    // Every start's counter reads came late (a busy machine): the seat gets
    // the law a start that timed them stores.
    std::printf("[figures] known seat: no start of five measured the counter law (busy machine); seeded\n");
    store.nic_record(store.cur_nic).nic_fp = veth_counter_law(now - 60);
  }
  if (store.save() != StoreSaveResult::written) return "the seeded store could not be written";
  return {};
}

// The callback keeps a pointer to this object, so the object must outlive the estimator's logging.
// Set hook before the estimator starts, as it is read without the lock.
EstimatorCallbacks LogLines::callbacks() {
  EstimatorCallbacks cb;
  cb.on_log = [this](const std::string& line) {
    // Called before the lock is taken, so a hook may itself call has or text without deadlock; the
    // current line is not in them yet.
    if (hook) hook(line);
    std::lock_guard lock(m_);
    lines_.push_back(line);
    cv_.notify_all();
  };
  return cb;
}

// The caller must hold m_. The mutex is not recursive, so wait_for's predicate has to use this and
// not has.
bool LogLines::has_locked(const std::string& part) const {
  for (const auto& l : lines_)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

bool LogLines::has(const std::string& part) {
  std::lock_guard lock(m_);
  return has_locked(part);
}

bool LogLines::wait_for(const std::string& part, std::chrono::seconds limit) {
  std::unique_lock lock(m_);
  // The condition is tested before sleeping, so a line logged earlier returns at once; the lock is
  // released during the sleep so that the callback can append.
  return cv_.wait_for(lock, limit, [&] { return has_locked(part); });
}

std::string LogLines::text() {
  std::lock_guard lock(m_);
  std::string s;
  for (const auto& l : lines_) s += l + "\n";
  return s;
}

void LogLines::print_with(const std::string& part) {
  std::lock_guard lock(m_);
  for (const auto& l : lines_)
    if (l.find(part) != std::string::npos) std::cout << l << "\n";
}

Config lab_estimator_config(double manual_s) {
  Config config;
  config.sat_probe_host = lab_addr("server");
  config.flood_host = lab_addr("sink");
  config.flood_host_given = true;
  config.usage_dump_now = manual_s;
  return config;
}

std::vector<std::string> usage_outbox_files(const std::string& config_dir) {
  std::vector<std::string> files;
  // With the error code a missing outbox gives an empty list instead of an exception. The order of
  // the files is unspecified.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(config_dir + "/usage_dump_outbox", ec))
    files.push_back(e.path().string());
  return files;
}

// Without the group, or without the privilege setgroups needs, ok_ stays false and the process
// keeps its groups.
CaptureGroupMember::CaptureGroupMember() {
  const group* g = getgrnam("teqo-capture");
  if (g == nullptr) return;
  // The first call only asks for the count; the second fills the list and trims it to what was
  // returned.
  saved_.resize(static_cast<std::size_t>(getgroups(0, nullptr)));
  saved_.resize(static_cast<std::size_t>(getgroups(static_cast<int>(saved_.size()), saved_.data())));
  // setgroups replaces the whole list, so the present groups are passed again with the new one:
  // three become four.
  std::vector<gid_t> with = saved_;
  with.push_back(g->gr_gid);
  ok_ = setgroups(with.size(), with.data()) == 0;
}

CaptureGroupMember::~CaptureGroupMember() {
  // Restores only after a successful change; otherwise saved_ may be empty, and setting that would
  // drop every supplementary group.
  if (ok_) setgroups(saved_.size(), saved_.data());
}

}  // namespace lineest::lab

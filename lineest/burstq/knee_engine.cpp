/*
 * Runs a series of paced UDP-like bursts against a network interface and turns the timings into a
 * burst-knee verdict. bqk_run first takes idle round trips, then probes how many answers the hop
 * gives to a dense marker train, and from both sizes the burst passes that follow. BqkEngine
 * carries out one pass at a time: begin_pass clears the record, sends and completions fill the
 * log, and close_pass hands the record over. Marker times, the last flood completion and the byte
 * total outlive a pass, because the next one's waits and budget depend on them. After a burst pass
 * the sizing rules choose the next body size or gap, until enough passes are clean or a limit
 * stops the run.
 */
#include "lineest/burstq/knee_engine.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>

#include "lineest/analysis/stats.h"
#include "lineest/burstq/burst_schedule.h"

namespace lineest {
namespace {

constexpr double kMarkerWireBytes = 60;       // a marker on the wire, as the byte budget counts it
constexpr double kMaxCapBytes = 50000000;     // one run never sends more
constexpr int kMinPkts = 96;
constexpr int kMaxPkts = 3072;
constexpr int kDoubleLimit = 3070;            // doubling past this lands on the largest body
constexpr int kWindow = 128;                  // sends pending at most; completions per cadence window
constexpr int kCadenceRun = 129;              // completions in a row that certify the cadence
constexpr double kHoldShare = 0.15;
constexpr double kCarryShare = 1.15;
// At G bytes/s, n packets are held for kHoldShare x n x frame x 1000 / G ms, so covering a gap g
// takes g x G / (150 x frame) packets. The 150 is 0.15 x 1000 and must change together with
// kHoldShare.
constexpr double kGNeedBytesPerStep = 227100;  // 150 frames: one step of the g_need growth rule
constexpr double kMaxGapS = 2.4;
constexpr double kFirstGapS = 0.3;
constexpr double kPhaseCapMs = 3000;          // a pre-roll or a body ends this long after its start
constexpr int kMaxErrors = 5000;
constexpr double kFrameBits = 12112;          // 1514 bytes
constexpr double kWindowMs = 1000;            // the marker allowance counts one second
constexpr int kIdleMarkers = 15;
constexpr double kIdleSpacingMs = 30;
constexpr double kIdleAnswerMs = 500;
constexpr int kProbeMarkers = 1024;
constexpr double kProbeSpacingMs = 0.5;
constexpr double kProbeGapMs = 2000;
constexpr int kStopClean = 7;
constexpr int kSkipRunOut = 20;
constexpr double kBottleneckFactor = 1.25;
constexpr double kPaceFactor = 3;
constexpr double kPreShare = 0.5;
constexpr double kBusyShare = 0.15;
constexpr double kBytesPerMbit = 125000;
constexpr double kMsPerS = 1000;
constexpr double kEps = 1e-9;

// Kind 0 is the paced body and kind 9 the pre-roll; both count as floods. The markers are kind 1
// in the body, 3 in the idle pass, 4 for the base round trip and 8 in the probe.
bool is_body(std::int32_t kind) { return kind == 0 || kind == 9; }
// Rounds to four decimals of a millisecond; a negative time means "none" and passes through
// unchanged.
double r4(double t) { return t < 0 ? t : std::round(t * 1e4) / 1e4; }

// The plan the idle and probe passes report: no body, tau 0.5 ms, five base markers.
BqkPlan control_plan() {
  BqkPlan p;
  p.tau_ms = 0.5;
  p.base_n = 5;
  p.pre = true;
  return p;
}

}  // namespace

// ---- sizing rules ----

int knee_pkts_for_prior(double q) {
  // Aims for a body of three times the prior queue, rounded to whole packets. The negated test
  // sends a NaN prior to the minimum along with zero and negative ones.
  if (!(q > 0)) return kMinPkts;
  const int n = static_cast<int>(std::floor(3 * q / kBqBodyWireBytes + 0.5));
  return std::clamp(n, kMinPkts, kMaxPkts);
}
double knee_body_ms(int n, double G) { return G > 0 ? n * kBqBodyWireBytes * kMsPerS / G : 0; }
// Picks the marker spacing so that the whole plan uses at most a quarter of the probe's answer
// count b. With b = 200 the quarter is 50, less nine fixed markers leaves 41, so an 82 ms body
// gets a 2 ms spacing. A 10 ms body would get 0.24 ms and is held at the 0.5 ms floor.
double knee_marker_tau(double d, int b) {
  const int k = b > 0 ? b / 4 - 9 : -9;
  return std::max(k > 0 ? d / k : d, 0.5);
}
// The nine extra markers match the five of the base round trip, the one that opens the body and
// the three that close it. Without kEps a quotient such as 41.0000000001 would round up to 42 and
// push an exactly fitting plan over the allowance.
int knee_plan_markers(double d, double tau) { return static_cast<int>(std::ceil(d / tau - kEps)) + 9; }
double knee_g_hold_ms(int n, double G) { return kHoldShare * knee_body_ms(n, G); }
int knee_pre_cap(int n) { return std::max(n / 2, 512); }
// Counts the pre-roll at its full cap although it usually may end sooner, so the budget check
// works with the larger figure.
double knee_pass_bytes(int n, int m) { return (n + knee_pre_cap(n)) * kBqBodyWireBytes + m * kMarkerWireBytes; }
double next_gap_s(double g) { return std::min(2 * g, kMaxGapS); }
// The longest completion gap a body of n packets can bridge: the hold share of its duration, or,
// once the body spans several send windows, 1.15 times the duration of one window if that is less.
// For n = 3072, k is 23 and the window term is 1.15 / 23 = 5% of the body against the 15% hold
// share; for n = 768, k is 5 and the hold share stands.
double window_carry_ms(int n, double G) {
  const double d = knee_body_ms(n, G);
  const int k = (n - 1) / kWindow;
  double v = kHoldShare * d;
  if (n > 0 && k > 0) v = std::min(v, kCarryShare * d / k);
  return v;
}
// A negative g means the gap was not measured, and that does not count as fitting.
bool gneed_fits(int n, double g, double G) { return !(g < 0 || G <= 0) && g <= window_carry_ms(n, G); }
// Finds the smallest size e whose hold share covers the gap g, then doubles n until it reaches e.
// For g = 30 ms and G = 3785000 bytes/s, e is 500, so n = 96 goes 192, 384, 768. Returns n
// unchanged when the size is frozen, the gap is unmeasured or even the largest body could not hold
// it.
int grow_pkts_for_gneed(int n, double g, double G, bool frozen) {
  if (frozen || g < 0 || G <= 0) return n;
  // The closed form may land a hair low through rounding; the loop below steps e up until the hold
  // share really covers g.
  int e = std::max(1, static_cast<int>(std::ceil(g * G / kGNeedBytesPerStep - kEps)));
  while (e <= kMaxPkts && kHoldShare * knee_body_ms(e, G) < g) ++e;
  if (e > kMaxPkts) return n;
  // Starts at 2n, so a body that is allowed to grow at least doubles unless the maximum stops it.
  int m = 2 * n;
  while (m < e && m <= kDoubleLimit) m *= 2;
  return m > kDoubleLimit ? kMaxPkts : m;
}
// The first clean pass freezes the size for the rest of the run, which keeps the later clean
// passes comparable. A missing plateau doubles the body; a missing tail halves it, but only when
// answers were lost, since with full answers a smaller body would not explain the result.
int adjust_pkts_by_code(int n, int code, int replies, int markers, bool& frozen) {
  if (frozen) return n;
  if (code == kKneeClean) {
    frozen = true;
    return n;
  }
  if (code == kKneeNoPlateau) return 2 * n > kDoubleLimit ? kMaxPkts : 2 * n;
  if (code == kKneeNoTail && replies < markers) return std::max(n / 2, kMinPkts);
  return n;
}
// Counts passes in a row whose completion gaps the body could not bridge. A sent pass clears the
// count if its timing was good, its gap is unknown or the gap fits; a pass without cadence clears
// it only if growing the body would make the gap fit. Skipped passes leave it alone. It needs the
// size and frozen flag the pass ran with, so call it before they are changed.
int update_not_ready(int count, int klass, int n, double g, double G, bool ok3, bool frozen) {
  if (klass == 0) return (ok3 || g < 0 || gneed_fits(n, g, G)) ? 0 : count + 1;
  if (klass == 3) {
    const int grown = grow_pkts_for_gneed(n, g, G, frozen);
    return (grown != n && gneed_fits(grown, g, G)) ? 0 : count + 1;
  }
  return count;
}
// Returns how long after x the plan must wait so that its markers plus those sent in the preceding
// second stay within b_hop / 4. With an allowance of 50, a plan of 40 and 20 earlier markers at 0,
// 1, ... 19 ms, a call at x = 500 has to shed ten of them, which happens at 1009 ms, so it returns
// 509.
double marker_window_wait(std::vector<double> times, double x, int plan_m, int b_hop) {
  double c = x;
  const int allowance = b_hop < 1 ? 0 : b_hop / 4;
  for (;;) {
    times.erase(std::remove_if(times.begin(), times.end(), [c](double t) { return c >= t + kWindowMs; }),
                times.end());
    if (times.empty()) break;
    const auto k = static_cast<int>(std::count_if(times.begin(), times.end(), [c](double t) { return t <= c; }));
    if (k == 0 || allowance >= plan_m + k) break;
    // Jumps to the moment the oldest marker leaves the window; the erase above then drops it, so
    // the list shrinks on each round and the loop ends.
    c = *std::min_element(times.begin(), times.end()) + kWindowMs;
  }
  return c - x;
}
// Finds the smallest gap limit under which some 129 completions in a row would have passed the
// cadence test: the largest gap inside each window, then the least of those. Returns -1 with fewer
// than 129 completions, which callers read as unmeasured.
double min_window_max_gap(std::vector<double> t) {
  if (t.size() < static_cast<std::size_t>(kCadenceRun)) return -1;
  std::sort(t.begin(), t.end());
  double best = std::numeric_limits<double>::infinity();
  for (std::size_t s = 0; s + kCadenceRun <= t.size(); ++s) {
    double worst = 0;
    for (std::size_t i = s + 1; i < s + kCadenceRun; ++i) worst = std::max(worst, t[i] - t[i - 1]);
    best = std::min(best, worst);
  }
  return best;
}

// ---- the engine ----

BqkEngine::BqkEngine(BqkNet& net) : net_(net) {
  ref_time_ = net_.now_ms();
  net_.octets(ref_out_, ref_in_);
}

void BqkEngine::begin_pass(int round, const char* kind, const char* body) {
  pass_ = BqkPassRecord{};
  pass_.round = round;
  pass_.kind = kind;
  pass_.body = body;
  log_.clear();
  idle_samples_.clear();
  // Packet numbers run on across passes, so number minus log_base_ is the index into log_. Both
  // must be reset together, and nothing may be logged without taking a number.
  log_base_ = seq_count_;
  pending_ = 0;
  send_errors_ = 0;
  pass_start_bytes_ = total_bytes_;
  fidle_written_ = false;
}

void BqkEngine::line(const char* format, ...) {
  char buf[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  // vsnprintf returns the length it wanted, which can exceed the buffer; the min below cuts the
  // text at 511 characters instead of reading past the end.
  if (n < 0) return;
  pass_.lines.emplace_back(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1));
}

void BqkEngine::pair(const char* key, const char* format, ...) {
  char buf[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  if (n < 0) return;
  pass_.pairs.emplace_back(key, std::string(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1)));
}

// Takes the kind and round from pass_, so begin_pass has to run first. Values printed with 17
// significant digits read back as the same double.
void BqkEngine::plan_pairs(const char* body, const BqkPlan& plan) {
  char pace[32], tau[32];
  std::snprintf(pace, sizeof pace, "%.17g", plan.pace_mbit);
  std::snprintf(tau, sizeof tau, "%.17g", plan.tau_ms);
  pair("cmd", "%s b=%d f=%d pace=%s tau=%s", pass_.kind.c_str(), pass_.round, plan.pkts, pace, tau);
  pair("body", "%s", body);
  pair("mark", "flood");
  pair("gap_ms", "%.3f", plan.gap_ms);
  pair("busy_mbit", "%.17g", plan.busy_mbit);
  pair("base_n", "%d", plan.base_n);
  pair("base_spacing_ms", "%.4f", plan.base_spacing_ms);
  pair("tau_ms", "%.17g", plan.tau_ms);
  pair("pkts", "%d", plan.pkts);
  pair("pace_mbit", "%.17g", plan.pace_mbit);
  pair("window", "%d", kWindow);
  pair("pre", "%d", plan.pre ? 1 : 0);
  pair("pre_mbit", "%.17g", plan.pre_mbit);
  pair("pre_window", "%d", kWindow);
  pair("pre_k", "%d", kCadenceRun);
  pair("pre_cap", "%d", plan.pre_cap);
  pair("g_hold_ms", "%.17g", plan.g_hold_ms);
  pair("mark_cap", "0");
  pair("sched_cap", "%d", plan.b_hop > 0 ? plan.b_hop / 4 : 0);
  pair("plan_m", "%d", plan.plan_m);
}

void BqkEngine::mark(const char* name) { pass_.marks.push_back({name, r4(net_.now_ms())}); }

// Returns the packet's index in log_, or -1 on failure. A failed send uses up no number, so the
// next attempt reuses it and the log stays dense.
int BqkEngine::send_packet(std::int32_t kind) {
  double t_send = 0, t_done = -1;
  if (!net_.send(seq_count_, kind, t_send, t_done)) {
    ++send_errors_;
    return -1;
  }
  // The packet is logged with the number of sends pending before it, so this is read ahead of the
  // increment.
  const int before = pending_;
  if (is_body(kind) && !fidle_written_) {
    // How long the line was free of our floods before this pass's first one.
    fidle_written_ = true;
    line("fidle,%d,%.4f,%.4f", pass_.round, r4(last_flood_done_), r4(t_send));
  }
  ++seq_count_;
  // A negative completion time means the send is still pending and handle will finish it later;
  // otherwise it completed at once and is accounted for below.
  if (t_done < 0) ++pending_;
  log_.push_back({seq_count_ - 1, kind, t_send, t_done, 0, before});
  if (is_body(kind)) {
    total_bytes_ += kBqBodyWireBytes;
  } else {
    total_bytes_ += kMarkerWireBytes;
    marker_times_.push_back(t_send);
    // Drops markers older than one second; send times rise, so the first one young enough ends the
    // search.
    marker_times_.erase(marker_times_.begin(),
                        std::find_if(marker_times_.begin(), marker_times_.end(),
                                     [t_send](double t) { return t > t_send - kWindowMs; }));
  }
  if (t_done >= 0 && is_body(kind)) {
    last_flood_done_ = std::max(last_flood_done_, t_done);
    if (kind == 9) note_flood_completion(t_done);
  }
  return static_cast<int>(log_.size()) - 1;
}

void BqkEngine::handle(const BqkCompletion& c) {
  // A completion outside this pass's numbers belongs to an earlier pass. Its log entry is gone, so
  // it is only counted, and close_pass reports it as late.
  if (c.seq < log_base_ || c.seq >= seq_count_) {
    ++foreign_;
    return;
  }
  BqkPacket& p = log_[static_cast<std::size_t>(c.seq - log_base_)];
  p.t_done = c.t_done_ms;
  if (c.failed) {
    p.failed = 1;
    ++send_errors_;
  }
  // A failed completion also frees its place in the send window; otherwise the window would fill
  // up and sending would stall.
  if (pending_ > 0) --pending_;
  if (is_body(p.kind)) last_flood_done_ = std::max(last_flood_done_, c.t_done_ms);
  if (p.kind == 9) note_flood_completion(c.t_done_ms);
}

void BqkEngine::reap(std::uint32_t timeout_ms) {
  scratch_.clear();
  net_.poll_completions(timeout_ms, scratch_);
  for (const BqkCompletion& c : scratch_) handle(c);
}

// Polls without sleeping so the caller's next send is not delayed by a timeout; returns early when
// cancelled.
void BqkEngine::reap_until(double t) {
  while (net_.now_ms() < t && !net_.cancelled()) reap(0);
}

double BqkEngine::latest_send() const {
  double c = 0;
  for (const BqkPacket& p : log_) c = std::max(c, p.t_send);
  return c;
}

// Waits for outstanding sends, but gives up three seconds after the last one so that a lost
// completion cannot hang the pass.
void BqkEngine::drain_pending() {
  const double last = latest_send();
  while (pending_ > 0 && net_.now_ms() - last < kPhaseCapMs) reap(1);
}

// Waits for the answers to stop. It ends early once the expected number has come and no send is
// pending; expected = 0 turns that exit off. Otherwise it needs 60 ms without a new answer, 60 ms
// since the last send, nothing pending and not_before reached.
void BqkEngine::settle(std::uint64_t te_base, int expected, double not_before) {
  constexpr double kQuietMs = 60, kMinMs = 500;
  const double c = latest_send();
  // The hard end is 500 ms after the last send, or 60 ms past not_before if that is later, but at
  // most three seconds after the last send. A hold ending 800 ms after the last send gives 860 ms.
  const double hard = std::min(c + kPhaseCapMs, std::max(not_before + kQuietMs, c + kMinMs));
  std::uint64_t n = net_.te_count();
  double changed = net_.now_ms();
  for (;;) {
    reap(1);
    const double h = net_.now_ms();
    const std::uint64_t now_n = net_.te_count();
    if (expected > 0 && now_n - te_base >= static_cast<std::uint64_t>(expected) && pending_ == 0) break;
    if (now_n != n) {
      n = now_n;
      changed = h;
    }
    if ((h - changed > kQuietMs && h - c > kQuietMs && pending_ == 0 && h >= not_before) || h > hard ||
        net_.cancelled()) {
      break;
    }
  }
}

void BqkEngine::note_flood_completion(double t) {
  completion_times_.push_back(t);
  ++completions_;
  // A gap above limit_ starts a new run at 1, as this completion is its first member. The first
  // completion has no predecessor and also gives 1.
  run_ = (last_completion_ >= 0 && t - last_completion_ > limit_) ? 1 : run_ + 1;
  last_completion_ = t;
  best_run_ = std::max(best_run_, run_);
  // Latched: later completions still extend the statistics but do not move the time and index at
  // which the cadence was first certified.
  if (!reached_ && run_ >= kCadenceRun) {
    reached_ = true;
    reached_time_ = t;
    reached_index_ = completions_;
  }
}

BqkPassRecord BqkEngine::close_pass() {
  pass_.packets = log_;
  for (BqkPacket& p : pass_.packets) {
    p.t_send = r4(p.t_send);
    p.t_done = r4(p.t_done);
  }
  const std::uint64_t n = net_.te_count();
  // Takes the answers that arrived since the previous close, including those that came in between
  // two passes.
  for (std::uint64_t i = te_seen_; i < n; ++i) pass_.te_times.push_back(r4(net_.te_time_ms(i)));
  te_seen_ = n;
  if (foreign_ > 0) {
    pass_.pairs.emplace_back("late_completions", std::to_string(foreign_));
    foreign_ = 0;
  }
  pass_.bytes = total_bytes_ - pass_start_bytes_;
  pass_.idle_samples = idle_samples_;
  // Time and counters read here start the next gap, so the pass's own traffic is not mistaken for
  // foreign load.
  ref_time_ = net_.now_ms();
  std::uint64_t out = 0, in = 0;
  if (net_.octets(out, in)) {
    ref_out_ = out;
    ref_in_ = in;
  }
  return std::move(pass_);
}

// Sends one marker at a time and waits up to 500 ms for its answer, so the markers do not queue
// behind each other. An unanswered marker yields no sample; the caller judges whether enough
// remain.
BqkPassRecord BqkEngine::idle_control_pass(int round, int markers) {
  begin_pass(round, "idle", "idle");
  plan_pairs("idle", control_plan());
  mark("idle");
  double prev = -1;
  for (int i = 0; i < markers && !net_.cancelled(); ++i) {
    if (prev >= 0) reap_until(prev + kIdleSpacingMs);
    const std::uint64_t te0 = net_.te_count();
    const int idx = send_packet(3);
    if (idx < 0) break;
    const double t_send = log_[static_cast<std::size_t>(idx)].t_send;
    prev = t_send;
    while (!(net_.te_count() > te0 && pending_ == 0) && net_.now_ms() - t_send < kIdleAnswerMs && !net_.cancelled()) {
      reap(1);
    }
    const double e = net_.te_count() > te0 ? net_.te_time_ms(te0) : -1;
    while (pending_ > 0 && net_.now_ms() - t_send < kPhaseCapMs) reap(1);
    line("ctl,%d,%d,%.4f,%.4f,%.4f", round, i, r4(t_send), r4(log_[static_cast<std::size_t>(idx)].t_done), r4(e));
    if (e >= 0) idle_samples_.push_back(r4(e) - r4(t_send));
  }
  mark("end");
  line("end,%d,%.4f,idle,0,%d", round, r4(net_.now_ms()), markers);
  return close_pass();
}

// Sends a dense marker train and counts the answers; a quarter of that count becomes the marker
// allowance per second. With the run's values 1024 markers go out over about half a second, with
// two seconds of marker silence before and after so other markers do not blur the count.
BqkPassRecord BqkEngine::probe_pass(int round, int markers, double spacing_ms, double gap_ms, int* answers) {
  begin_pass(round, "probe", "probe");
  plan_pairs("probe", control_plan());
  const double d = net_.now_ms();
  mark("gap");
  net_.wait_until(marker_times_.empty() ? d : std::max(marker_times_.back() + gap_ms, d));
  const std::uint64_t te0 = net_.te_count();
  const double t0 = net_.now_ms();
  mark("body");
  double last = t0;
  for (int i = 0; i < markers && !net_.cancelled(); ++i) {
    reap_until(t0 + i * spacing_ms);
    const int idx = send_packet(8);
    if (idx >= 0) last = log_[static_cast<std::size_t>(idx)].t_send;
  }
  while (net_.now_ms() < last + gap_ms && !net_.cancelled()) reap(1);
  drain_pending();
  *answers = static_cast<int>(net_.te_count() - te0);
  mark("end");
  const double end = r4(net_.now_ms());
  line("probe,%d,%d,%zu,%.4f,%.4f,%.4f", round, markers, static_cast<std::size_t>(*answers), r4(t0), r4(last), end);
  line("end,%d,%.4f,probe,0,%d", round, end, markers);
  return close_pass();
}

// Sends a flood at half the line rate until 129 completions in a row arrive with no gap above
// g_hold_ms, which shows that sends complete steadily enough for a timed body. Gives up after
// three seconds, on cancel, on too many errors, or when the capped number of packets has completed
// without such a run.
bool BqkEngine::pre_roll(const BqkPlan& plan) {
  const double t0 = net_.now_ms();
  mark("pre");
  run_ = best_run_ = completions_ = 0;
  last_completion_ = -1;
  reached_ = false;
  reached_time_ = -1;
  reached_index_ = -1;
  // note_flood_completion reads these fields, so they have to be reset before the first packet
  // goes out.
  limit_ = plan.g_hold_ms;
  completion_times_.clear();
  // Mbit/s times 1000 is bits per millisecond: at 50 Mbit/s a frame of 12112 bits takes 0.242 ms.
  const double spacing = kFrameBits / (plan.pre_mbit * kMsPerS);
  double next = t0;
  int sent = 0, errors = 0;
  while (!reached_) {
    const double now = net_.now_ms();
    if (now - t0 > kPhaseCapMs || net_.cancelled()) break;
    if (sent >= plan.pre_cap) {
      if (completions_ >= sent) break;
      reap(0);
    } else if (now >= next && pending_ < kWindow) {
      const int idx = send_packet(9);
      if (idx < 0) {
        reap(1);
        if (++errors > kMaxErrors) break;
      } else {
        next += spacing;
        const double ts = log_[static_cast<std::size_t>(idx)].t_send;
        // Small delays are made up because next stays on its grid, but a longer stall restarts the
        // grid instead of releasing a burst. With 0.25 ms spacing and a packet due at 10.00, a
        // send at 10.10 leaves the next at 10.25, a send at 10.60 moves it to 10.85.
        if (ts > next) next = ts + spacing;
        ++sent;
      }
    } else {
      reap(0);
    }
  }
  line("pre,%d,%.4f,%.4f,%d,%d,%d,%.4f", pass_.round, r4(t0), r4(net_.now_ms()), sent, reached_ ? 1 : 0, best_run_,
       reached_ ? r4(reached_time_) : -1.0);
  pass_.pre_sent = sent;
  pass_.pre_cadence = reached_;
  pass_.pre_index = reached_index_;
  // Without cadence the outstanding completions are awaited so that g_need below sees them. With
  // cadence nothing is drained, since the body has to follow the flood without a pause.
  if (!reached_) drain_pending();
  std::vector<double> rounded;
  for (double t : completion_times_) rounded.push_back(r4(t));
  pass_.g_need = min_window_max_gap(rounded);
  pair("pre_g_need_ms", "%.17g", pass_.g_need);
  return reached_;
}

// Sends the body at the plan's pace with markers slipped in, then three closing markers, and waits
// for the queue to empty. Returns why sending ended; "pkts" means the full count went out.
// Pre-roll packets still pending share the 128-packet window with the body.
std::string BqkEngine::run_body(const BqkPlan& plan) {
  const double t0 = net_.now_ms();
  mark("body");
  net_.on_body_start(t0);
  send_packet(1);
  double next_marker = t0 + plan.tau_ms;
  const double spacing = kFrameBits / (plan.pace_mbit * kMsPerS);
  double next = t0;
  int sent = 0, errors = 0;
  std::string stop = "pkts";
  if (plan.pkts > 0) {
    double now = net_.now_ms();
    for (;;) {
      if (now - t0 > kPhaseCapMs) {
        stop = "cap";
        break;
      }
      if (net_.cancelled()) {
        stop = "cancelled";
        break;
      }
      // Markers are checked before body packets and are not held back by the window, so they keep
      // their spacing even when the window is full.
      if (now >= next_marker) {
        send_packet(1);
        // A late marker pulls the next one no closer than half a spacing. With tau = 2 ms and a
        // marker due at 10, sending at 10.4 gives 12, sending at 11.8 gives 12.8.
        next_marker = std::max(now + plan.tau_ms / 2, next_marker + plan.tau_ms);
      } else if (now >= next && pending_ < kWindow) {
        const int idx = send_packet(0);
        if (idx < 0) {
          reap(1);
          if (++errors > kMaxErrors) {
            stop = "errors";
            break;
          }
        } else {
          next += spacing;
          const double ts = log_[static_cast<std::size_t>(idx)].t_send;
          if (ts > next) next = ts + spacing;
          ++sent;
        }
      } else {
        reap(0);
      }
      now = net_.now_ms();
      if (sent >= plan.pkts) break;
    }
  }
  const double g = net_.now_ms();
  // These markers go in behind the last body packet, so their answers show the delay of the queue
  // the body left.
  send_packet(1);
  for (int k = 1; k <= 2 && !net_.cancelled(); ++k) {
    reap_until(g + k * plan.tau_ms);
    send_packet(1);
  }
  mark("wait");
  drain_pending();
  // At three times the line rate a body of d ms needs 3d to drain, so 2d is still queued when
  // sending ends: 20 ms for a 10 ms body. One idle round trip more lets the last answer return.
  // drain_pending must run first, as completions move last_flood_done_.
  const double hold = last_flood_done_ + 2 * plan.body_ms + plan.idle_ms;
  pair("hold_ms", "%.17g", hold);
  settle(net_.te_count(), 0, hold);
  net_.on_body_end();
  return stop;
}

// Runs one burst pass: wait out the gap, wait for marker allowance, check for other traffic, take
// the base round trip, then pre-roll and body. The first step that fails changes status from
// "sent", and the steps after it are passed over, but the record is still closed and returned.
BqkPassRecord BqkEngine::schedule_pass(int round, const BqkPlan& plan) {
  begin_pass(round, "burst", "knee");
  plan_pairs("knee", plan);
  pass_.pkts = plan.pkts;
  pass_.pace_mbit = plan.pace_mbit;
  std::string status = "sent";
  pass_.marks.push_back({"gap", r4(ref_time_)});
  // The gap counts from the close of the previous pass, not from this call.
  net_.wait_until(ref_time_ + plan.gap_ms);
  const double d = net_.now_ms();
  std::vector<double> recent;
  for (double t : marker_times_) {
    if (t > d - kWindowMs && t <= d) recent.push_back(t);
  }
  const double allowance_wait = marker_window_wait(recent, d, plan.plan_m, plan.b_hop);
  if (allowance_wait > 0) net_.wait_until(d + allowance_wait);
  const double e = net_.now_ms();
  const std::size_t w = static_cast<std::size_t>(
      std::count_if(marker_times_.begin(), marker_times_.end(), [e](double t) { return t > e - kWindowMs && t <= e; }));
  line("sched,%d,%.4f,%zu,%d,%d", round, r4(e - d), w, plan.plan_m, plan.b_hop > 0 ? plan.b_hop / 4 : 0);
  std::uint64_t out = 0, in = 0;
  const bool read = net_.octets(out, in);
  const double f = net_.now_ms();
  if (read && f > ref_time_) {
    const double dt = (f - ref_time_) / kMsPerS;
    const std::uint64_t tx = out - ref_out_;
    const std::uint64_t rx = in - ref_in_;
    // Other traffic is judged over the whole wait, each direction by itself. At a limit of 15
    // Mbit/s, 600000 bytes in 0.3 s are 16 Mbit/s and skip the pass. Unreadable counters do not
    // skip it.
    const bool busy = plan.busy_mbit > 0 && (static_cast<double>(tx) * 8 / dt / 1e6 > plan.busy_mbit ||
                                             static_cast<double>(rx) * 8 / dt / 1e6 > plan.busy_mbit);
    line("gap,%d,%.4f,%.4f,%llu,%llu,%d", round, r4(ref_time_), r4(f), static_cast<unsigned long long>(tx),
         static_cast<unsigned long long>(rx), busy ? 1 : 0);
    if (busy) status = "skip_busy";
  } else {
    line("gap,%d,%.4f,%.4f,-1,-1,0", round, r4(ref_time_), r4(f));
  }
  double base_send_ms = std::numeric_limits<double>::quiet_NaN();
  std::uint64_t got = 0;
  if (status == "sent" && plan.base_n > 0) {
    mark("base");
    const std::uint64_t te0 = net_.te_count();
    const std::size_t s0 = log_.size();
    const double u = net_.now_ms();
    for (int j = 0; j < plan.base_n; ++j) {
      reap_until(u + j * plan.base_spacing_ms);
      send_packet(4);
    }
    settle(te0, plan.base_n, 0);
    got = net_.te_count() - te0;
    double base_done_ms = std::numeric_limits<double>::quiet_NaN();
    const auto n = static_cast<std::size_t>(plan.base_n);
    // Answers are matched to markers by order, so the medians need at least one answer per marker
    // and a log entry for each; a failed send would shift the pairs.
    if (got >= n && log_.size() >= s0 + n) {
      std::vector<double> from_send, from_done;
      for (std::size_t j = 0; j < n; ++j) {
        const BqkPacket& p = log_[s0 + j];
        const double arrival = net_.te_time_ms(te0 + j);
        from_send.push_back(arrival - p.t_send);
        if (p.t_done >= 0) from_done.push_back(arrival - p.t_done);
      }
      base_send_ms = median(from_send);
      if (!from_done.empty()) base_done_ms = median(from_done);
    }
    // Too few answers leave no usable base; too many mean that something besides these markers
    // drew answers, so the pairing cannot be relied on.
    if (got < n) status = "skip_base";
    else if (got > n) status = "skip_foreign";
    line("basec,%d,%.4f,%.4f", round, base_send_ms, base_done_ms);
  }
  if (status == "sent" && net_.cancelled()) status = "cancelled";
  if (status == "sent" && plan.pre && !pre_roll(plan)) status = "no_flow";
  const std::string end_word = status == "sent" ? run_body(plan) : std::string("skipped");
  mark("end");
  int bodies = 0, markers = 0;
  for (const BqkPacket& p : log_) {
    bodies += p.kind == 0 ? 1 : 0;
    markers += p.kind == 1 ? 1 : 0;
  }
  line("status,%d,%s,%.4f,%zu,0", round, status.c_str(), base_send_ms, static_cast<std::size_t>(got));
  line("end,%d,%.4f,%s,%d,%d", round, r4(net_.now_ms()), end_word.c_str(), bodies, markers);
  pass_.status = status;
  return close_pass();
}

namespace {

// Keeps times from the first mark named from up to, but excluding, the first named to; if either
// mark is absent the result is empty.
std::vector<double> between(const std::vector<double>& times, const BqkPassRecord& r, const std::string& from,
                            const std::string& to) {
  const BqkMark* a = nullptr;
  const BqkMark* b = nullptr;
  for (const BqkMark& m : r.marks) {
    if (a == nullptr && m.name == from) a = &m;
    if (b == nullptr && m.name == to) b = &m;
  }
  std::vector<double> out;
  if (a == nullptr || b == nullptr) return out;
  for (double t : times) {
    if (t >= a->t && t < b->t) out.push_back(t);
  }
  return out;
}

// Finds the next phase that really took place, since a skipped pass lacks some marks. A pass
// stopped after its base markers has neither "pre" nor "body", and its base answers then run up to
// "end".
std::string next_mark(const BqkPassRecord& r, const std::string& name) {
  static const char* const kOrder[] = {"base", "pre", "body", "end"};
  bool after = false;
  for (const char* n : kOrder) {
    if (after) {
      for (const BqkMark& m : r.marks) {
        if (m.name == n) return n;
      }
    }
    if (name == n) after = true;
  }
  return "end";
}

}  // namespace

BqkPassSummary BqkEngine::analyze_pass(const BqkPassRecord& r) const {
  BqkPassSummary s;
  // Class 0 means the body was started, even if a time or error limit cut it short; 4 gathers
  // foreign answers and cancellation.
  s.klass = r.status == "sent" ? 0 : r.status == "skip_busy" ? 1 : r.status == "skip_base" ? 2 : r.status == "no_flow" ? 3 : 4;
  s.rate = r.pace_mbit * kBytesPerMbit;
  for (const BqkPacket& p : r.packets) {
    if (p.kind == 4) s.base_sends.push_back(p.t_send);
    if (p.kind == 0 || p.kind == 1) s.packets.push_back({p.kind == 1, p.kind == 1 ? 43.0 : kBqBodyWireBytes, p.t_send, p.t_done});
  }
  std::vector<double> te = r.te_times;
  std::sort(te.begin(), te.end());
  s.base_arrivals = between(te, r, "base", next_mark(r, "base"));
  s.body_arrivals = between(te, r, "body", "end");
  s.pre_sent = r.pre_sent;
  s.pre_cadence = r.pre_cadence;
  s.bytes = r.bytes;
  return s;
}

// ---- the run ----

BqkConfig bqk_config(const BqkRequest& q) {
  BqkConfig c;
  c.c_use = q.c_use;
  c.c_use_src = q.c_use_src;
  c.rx_tau_ms = q.rx_tau_ms;
  c.q_prior_b = q.q_prior_b;
  // A cap that is zero, negative, NaN or above the fixed maximum becomes the maximum.
  c.cap_b = (q.cap_b > 0 && q.cap_b <= kMaxCapBytes) ? q.cap_b : kMaxCapBytes;
  return c;
}

namespace {

void refuse(BqkResult& r, const char* word) {
  r.ok = false;
  r.why = r.stop = r.refusal = word;
}

}  // namespace

// Returns through finish on each path, so elapsed time and sent octets are filled in for refusals
// too. The trace is optional and gets copies of the passes and the chosen values.
BqkResult bqk_run(BqkNet& net, const BqkConfig& config, BqkTrace* trace) {
  BqkResult r;
  const double start = net.now_ms();
  std::uint64_t out0 = 0, in0 = 0;
  const bool octets0 = net.octets(out0, in0);
  const double c_mbit = config.c_use * 8 / 1e6;
  // Derived from the Mbit figure that goes into the trace, so the same input can be recomputed
  // from it.
  r.input.c_use = c_mbit * kBytesPerMbit;
  r.input.rx_tau_ms = config.rx_tau_ms;
  r.input.c_use_src = config.c_use_src.empty() ? "ref" : config.c_use_src;
  const auto number = [](double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return std::string(buf);
  };
  const auto refusal = [&](const char* word) {
    refuse(r, word);
    if (trace) {
      trace->results.emplace_back("stop", word);
      trace->results.emplace_back("refusal", word);
    }
  };
  if (trace) {
    trace->results.emplace_back("c_ref_mbit", number(c_mbit));
    trace->results.emplace_back("c_use_mbit", number(c_mbit));
    trace->results.emplace_back("c_use_src", r.input.c_use_src);
    trace->results.emplace_back("rx_tau_ms", number(config.rx_tau_ms));
    trace->results.emplace_back("q_prior_b", number(config.q_prior_b));
    trace->results.emplace_back("cap_b", number(config.cap_b));
    trace->anchors.push_back({r4(start), net.wall_ms()});
  }
  const auto finish = [&] {
    r.elapsed_s = (net.now_ms() - start) / kMsPerS;
    std::uint64_t out = 0, in = 0;
    if (octets0 && net.octets(out, in)) r.tx_octets = static_cast<double>(out - out0);
    return r;
  };
  if (!(c_mbit > 0)) {
    refusal("no_c_use");
    return finish();
  }
  const double link = net.link_bytes_per_s();
  // Bursts can only fill the router's queue if the local link is clearly faster than the line: for
  // 12.5 MB/s it must carry at least 15.625 MB/s. A link rate of zero means unknown and passes.
  if (link > 0 && link < kBottleneckFactor * config.c_use) {
    refusal("local_bottleneck");
    return finish();
  }
  BqkEngine engine(net);
  const BqkPassRecord idle = engine.idle_control_pass(0, kIdleMarkers);
  r.input.idle_delays = idle.idle_samples;
  if (trace) trace->passes.push_back(idle);
  if (net.cancelled()) {
    refusal("cancelled");
    r.bytes_spent = engine.total_bytes();
    return finish();
  }
  const KneeBaseline base = idle_baseline(r.input.idle_delays, r.input.rx_tau_ms);
  // Fewer than three idle samples end the run before any burst; the verdict is still formed, from
  // an empty list of passes.
  if (base.n < 3) {
    static_cast<BurstKneeVerdict&>(r) = burst_knee_verdict(r.input, {});
    r.stop = "no_idle";
    r.bytes_spent = engine.total_bytes();
    return finish();
  }
  int b_hop = 0;
  BqkPassRecord probe = engine.probe_pass(1, kProbeMarkers, kProbeSpacingMs, kProbeGapMs, &b_hop);
  r.b_hop = b_hop;
  if (trace) {
    trace->passes.push_back(std::move(probe));
    trace->results.emplace_back("b_hop", std::to_string(b_hop));
  }
  if (net.cancelled()) {
    refusal("cancelled");
    r.bytes_spent = engine.total_bytes();
    return finish();
  }
  const double pace = kPaceFactor * c_mbit;
  const double G = pace * kBytesPerMbit;
  int pkts = knee_pkts_for_prior(config.q_prior_b);
  // Reads pkts by reference, so a call in the loop uses the current size.
  const auto sized = [&](BqkPlan& p) {
    p.body_ms = knee_body_ms(pkts, G);
    p.tau_ms = knee_marker_tau(p.body_ms, b_hop);
    p.plan_m = knee_plan_markers(p.body_ms, p.tau_ms);
  };
  BqkPlan first;
  sized(first);
  const int allowance = b_hop > 0 ? b_hop / 4 : 0;
  // Checking the first size is enough. With 40 or more probe answers the spacing stretches with
  // the body and the plan stays within a quarter of them; 39 answers allow 9 markers, while the
  // smallest plan needs 10, so no size would fit.
  if (first.plan_m > allowance) {
    refusal("no_budget");
    r.bytes_spent = engine.total_bytes();
    return finish();
  }
  double gap = kFirstGapS;
  int skip_run = 0, not_ready = 0;
  bool frozen = false;
  bool cancelled = false;
  for (int round = 2;; ++round) {
    BqkPlan p;
    p.pkts = pkts;
    p.pace_mbit = pace;
    sized(p);
    p.g_hold_ms = knee_g_hold_ms(pkts, G);
    p.pre_mbit = kPreShare * c_mbit;
    p.pre_cap = knee_pre_cap(pkts);
    p.base_n = 5;
    // Twice the idle round trip apart, an answer is normally back before the next base marker
    // leaves.
    p.base_spacing_ms = 2 * base.median_ms;
    p.gap_ms = gap * kMsPerS;
    p.busy_mbit = kBusyShare * c_mbit;
    p.b_hop = b_hop;
    p.pre = true;
    p.idle_ms = base.median_ms;
    // Tested before the pass with its planned maximum, so the run stops ahead of the cap and not
    // after crossing it.
    if (engine.total_bytes() + knee_pass_bytes(pkts, p.plan_m) > std::min(kMaxCapBytes, config.cap_b)) {
      r.stop = "mb_cap";
      break;
    }
    const BqkPassRecord rec = engine.schedule_pass(round, p);
    const BqkPassSummary sum = engine.analyze_pass(rec);
    if (trace) trace->passes.push_back(rec);
    r.passes.push_back(sum);
    r.pkts.push_back(pkts);
    r.g_hold_ms.push_back(p.g_hold_ms);
    if ((sum.klass == 0 || sum.klass == 3) && rec.status != "cancelled") {
      r.g_need_ms.push_back(rec.g_need);
      skip_run = 0;
      const BurstKneeVerdict v = burst_knee_verdict(r.input, r.passes);
      const bool ok3 = sum.klass == 0 && !v.analyses.empty() && v.analyses.back().rate_ok && v.analyses.back().cadence_ok;
      const int before = not_ready;
      // Must come before the size changes below, because it judges the pass with the size it was
      // sent at.
      not_ready = update_not_ready(not_ready, sum.klass, pkts, rec.g_need, G, ok3, frozen);
      // Both branches add one entry to held and g_need_ms, keeping them index for index with
      // passes; bqk_summary_text relies on that.
      r.held.push_back(not_ready > before);
      if (sum.klass == 3) {
        pkts = grow_pkts_for_gneed(pkts, rec.g_need, G, frozen);
      } else if (!v.analyses.empty()) {
        const KneePassAnalysis& a = v.analyses.back();
        pkts = adjust_pkts_by_code(pkts, a.code, a.replies, a.markers, frozen);
      }
      if (v.clean_n >= kStopClean) {
        r.stop = "clean7";
        break;
      }
      // One pass with an unbridgeable gap may be chance; a second in a row ends the run.
      if (not_ready > 1) {
        r.stop = "not_ready";
        break;
      }
    } else {
      r.g_need_ms.push_back(-1);
      r.held.push_back(false);
      if (rec.status == "cancelled") {
        refusal("cancelled");
        cancelled = true;
        break;
      }
      ++skip_run;
      ++r.skipped;
      // The gap grows 0.3, 0.6, 1.2, 2.4 s and stays there. A pass that runs resets the count of
      // skips but not the gap.
      gap = next_gap_s(gap);
      if (skip_run >= kSkipRunOut) {
        r.stop = "skipped_out";
        break;
      }
    }
    // Cancelling during a body leaves that pass's status at "sent", so it is caught here.
    if (net.cancelled()) {
      refusal("cancelled");
      cancelled = true;
      break;
    }
  }
  r.final_gap_s = gap;
  r.bytes_spent = engine.total_bytes();
  if (!cancelled) {
    // The verdict is assigned over its part of r, so the stop word is set aside and put back. A
    // cancelled run skips this and keeps its refusal.
    const std::string stop = r.stop;
    static_cast<BurstKneeVerdict&>(r) = burst_knee_verdict(r.input, r.passes);
    r.stop = stop;
  }
  return finish();
}

// Condenses the run into one line: pass outcomes, the sequence of body sizes, and how the measured
// completion gaps compare with what the bodies could bridge. Returns an empty string when no burst
// pass ran.
std::string bqk_summary_text(const BqkResult& r) {
  if (r.passes.empty()) return {};
  char buf[512];
  std::string s;
  std::snprintf(buf, sizeof buf, "calls %zu:", r.passes.size());
  s = buf;
  bool first = true;
  const auto item = [&](const std::string& t) {
    s += (first ? " " : ", ") + t;
    first = false;
  };
  int klass[5] = {};
  int uncoverable = 0;
  for (std::size_t i = 0; i < r.passes.size(); ++i) {
    const int k = std::clamp(r.passes[i].klass, 0, 4);
    ++klass[k];
    // A pass without cadence counts as uncoverable when it raised the not-ready count, meaning
    // that growing the body could not have bridged its gap.
    if (k == 3 && i < r.held.size() && r.held[i]) ++uncoverable;
  }
  if (klass[3] > 0) {
    std::snprintf(buf, sizeof buf, "no_flow %d (%d uncoverable)", klass[3], uncoverable);
    item(buf);
  }
  const char* names[] = {"", "skip_busy", "skip_base", "", "skip_other"};
  for (int k : {1, 2, 4}) {
    if (klass[k] > 0) {
      std::snprintf(buf, sizeof buf, "%s %d", names[k], klass[k]);
      item(buf);
    }
  }
  for (int c = 1; c <= kKneeClean; ++c) {
    if (r.code_counts[static_cast<std::size_t>(c)] > 0) {
      std::snprintf(buf, sizeof buf, "%s %d", knee_code_name(c), r.code_counts[static_cast<std::size_t>(c)]);
      item(buf);
    }
  }
  if (first) s += " -";
  s += "; F ";
  // Groups equal neighbouring sizes: 96, 192, 192, 192 prints as 96>192x3.
  for (std::size_t i = 0; i < r.pkts.size();) {
    std::size_t j = i;
    while (j < r.pkts.size() && r.pkts[j] == r.pkts[i]) ++j;
    if (i > 0) s += ">";
    if (j - i == 1) std::snprintf(buf, sizeof buf, "%d", r.pkts[i]);
    else std::snprintf(buf, sizeof buf, "%dx%zu", r.pkts[i], j - i);
    s += buf;
    i = j;
  }
  std::vector<double> gneed, ghold;
  for (std::size_t i = 0; i < r.passes.size(); ++i) {
    if (r.passes[i].klass != 3) continue;
    if (i < r.g_need_ms.size() && r.g_need_ms[i] >= 0) gneed.push_back(r.g_need_ms[i]);
    if (i < r.g_hold_ms.size()) ghold.push_back(r.g_hold_ms[i]);
  }
  if (klass[3] > 0) {
    s += "; no_flow pre-rolls: ";
    if (!gneed.empty()) {
      std::snprintf(buf, sizeof buf, "g_need %.1f/%.1f/%.1f ms (min/median/max)",
                    *std::min_element(gneed.begin(), gneed.end()), median(gneed),
                    *std::max_element(gneed.begin(), gneed.end()));
      s += buf;
    } else {
      s += "no cadence (fewer completions than the certificate needs)";
    }
    if (!ghold.empty()) {
      std::snprintf(buf, sizeof buf, " vs g_hold %.1f-%.1f ms", *std::min_element(ghold.begin(), ghold.end()),
                    *std::max_element(ghold.begin(), ghold.end()));
      s += buf;
    }
    // Shows what the largest body would offer. There the window carries a third of the hold share,
    // so a gap can be below the first figure and still be out of reach.
    if (r.input.c_use > 0) {
      std::snprintf(buf, sizeof buf, ", %.1f at the top rung, the window carries %.1f",
                    knee_g_hold_ms(kMaxPkts, kPaceFactor * r.input.c_use),
                    window_carry_ms(kMaxPkts, kPaceFactor * r.input.c_use));
      s += buf;
    }
  }
  std::vector<double> held_need, carry;
  for (std::size_t i = 0; i < r.passes.size(); ++i) {
    // Picks passes whose pre-roll held its cadence but whose body timing failed, with a completion
    // gap beyond what the window carries.
    if (r.passes[i].klass != 0 || i >= r.held.size() || !r.held[i]) continue;
    if (i < r.g_need_ms.size() && r.g_need_ms[i] >= 0) {
      held_need.push_back(r.g_need_ms[i]);
      carry.push_back(window_carry_ms(r.pkts[i], kPaceFactor * r.input.c_use));
    }
  }
  if (!held_need.empty()) {
    std::snprintf(buf, sizeof buf, "; floods not delivered behind a held pre-roll: %zu, g_need %.1f/%.1f/%.1f ms (min/median/max)",
                  held_need.size(), *std::min_element(held_need.begin(), held_need.end()), median(held_need),
                  *std::max_element(held_need.begin(), held_need.end()));
    s += buf;
    if (r.input.c_use > 0) {
      std::snprintf(buf, sizeof buf, " vs %.1f-%.1f ms the window carries", *std::min_element(carry.begin(), carry.end()),
                    *std::max_element(carry.begin(), carry.end()));
      s += buf;
    }
  }
  return s;
}

}  // namespace lineest

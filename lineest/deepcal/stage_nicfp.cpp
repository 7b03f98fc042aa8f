// nicfp: how the interface's octet and packet counters move when a burst of
// large echo replies arrives (the NIC counter-law fingerprint). A reflector
// close to the line is needed: near hops from a hop survey, then the gateway,
// each qualified with at most three echoes before the payload ladder is walked
// through it (the probe itself lives in probes/nic_fingerprint_probe). When no
// reflector settles, one retry after a quiet wait.
// Echo accounting: 100 large echoes per run, 25 kept for the later echo
// stages; a qualification counts its probes, an attempt 12, and a new attempt
// starts only while echo_count + 15 <= 75.
// A fingerprint settled through the gateway is LAN-local: its burst-pass rate
// and ladder are not a property of the line and are not handed on.
#include <cmath>
#include <cstdio>
#include <iterator>

#include "lineest/deepcal/stage_table.h"
#include "lineest/deepcal/stages.h"
#include "lineest/probes/hop_survey.h"
#include "lineest/probes/nic_fingerprint_probe.h"
#include "lineest/probes/path_probe_targets.h"

namespace lineest {
namespace {

constexpr int kSurveyMaxTtl = 5;
// With the gateway added after them, the cascade sees at most four candidates.
constexpr std::size_t kMaxNearHops = 3;
constexpr int kEchoRunBudget = 100;
constexpr int kEchoReserve = 25;     // for the burst-tolerance top-up and the micro-burst tracker
constexpr int kEchoPerAttemptCap = 15;
// Charged as a flat figure per attempt, however many rungs were walked. Together with up to three
// qualifying echoes it makes the 15 that the gate sets aside before an attempt.
constexpr int kEchoPerAttempt = 12;
constexpr double kQualifyBudgetS = 4.5;
constexpr int kRepetitions = 8;
constexpr double kAttemptBudgetS = 15.0;
constexpr double kRetryQuietS = 10.0;
constexpr double kQuietPollS = 0.2;
constexpr double kQuietBytes = 8000.0;
constexpr int kMinTrialsForLaw = 4;  // fewer trials without a law: the line was busy
constexpr double kCounterWrap = 4294967296.0;
constexpr double kUsPerMs = 1000.0;

using Reflector = std::pair<std::string, std::string>;

// Output longer than 767 characters is cut, not overflowed, which can happen with a long rung
// list. Arguments go through C varargs, so a std::string has to be passed as c_str().
std::string fmt(const char* format, auto... args) {
  char buf[768];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

// Bytes from reading a to reading b of a 32-bit counter, across one wrap: a = 4294967290 and b =
// 10 give 16, while a = 100 and b = 300 give 200. A second wrap between the two readings cannot be
// seen.
double delta32(std::uint32_t a, std::uint32_t b) {
  return std::fmod(static_cast<double>(b) - static_cast<double>(a) + kCounterWrap, kCounterWrap);
}

const char* yes_no(bool b) { return b ? "yes" : "no"; }

std::string known_or(const std::string& klass, const char* other) { return is_known_law_name(klass) ? klass : other; }

}  // namespace

const std::vector<std::int32_t>& payload_ladder() {
  static const std::vector<std::int32_t> ladder(std::begin(kEchoPayloadLadder), std::end(kEchoPayloadLadder));
  return ladder;
}

// Estimate for one full ladder attempt, compared with the grant before each candidate. If
// echo_payload_sizes(0) were 3 sizes starting at 1000 B and the ladder ran from 1000 to 200, it
// would be 2 x 1000 x 20 + 2 x (400 + 1000) = 42800. With no sizes it falls back to one of 65536
// B, so the cost does not drop to nothing.
double ladder_cost_bytes() {
  const auto sizes = echo_payload_sizes(0);
  const double l = sizes.empty() ? 65536.0 : sizes.front();
  const double n = sizes.empty() ? 1.0 : static_cast<double>(sizes.size());
  const auto& ladder = payload_ladder();
  const double rungs = ladder.empty() ? 0.0 : 2.0 * (2.0 * ladder.back() + ladder.front());
  return 2.0 * l * (4.0 * n + 8.0) + rungs;
}

// Counts both directions of the whole interface since stage_counters was taken, so other traffic
// uses up the grant too. An unreadable counter yields 0, and the budget gate then weighs only the
// cost of the next attempt.
double stage_bytes_spent(DeepCalContext& ctx) {
  if (!ctx.stage_counters.ok) return 0.0;
  const IfCounters now = ctx.read_counters();
  if (!now.ok) return 0.0;
  return delta32(ctx.stage_counters.in_octets, now.in_octets) + delta32(ctx.stage_counters.out_octets, now.out_octets);
}

// Returns true at the first poll interval whose two directions together stay below quiet_bytes;
// with 8000 B in 0.2 s that is 320 kbit/s. A quiet line therefore ends the wait after one poll,
// and max_wait_s is only the upper bound. False covers a timeout, a cancel and a missing interface
// alike.
bool wait_counters_quiet(DeepCalContext& ctx, double max_wait_s, double poll_s, double quiet_bytes) {
  if (ctx.ifindex == 0) return false;
  IfCounters prev = ctx.read_counters();
  const double end = ctx.wall_seconds() + max_wait_s;
  while (ctx.wall_seconds() < end) {
    if (ctx.cancelled()) return false;
    ctx.sleep_s(poll_s);
    const IfCounters cur = ctx.read_counters();
    // Both readings must be good, or a failed read could pass for silence. As prev moves on even
    // after a failure, two good readings in a row are needed again.
    if (prev.ok && cur.ok &&
        delta32(prev.in_octets, cur.in_octets) + delta32(prev.out_octets, cur.out_octets) < quiet_bytes) {
      return true;
    }
    prev = cur;
  }
  return false;
}

// Compares hosts only, and the first entry keeps its kind, so the order of the calls decides the
// label. An empty host is dropped here, which lets the caller pass an unknown gateway unchecked.
void add_unique_reflector(std::vector<Reflector>& list, const std::string& host, const std::string& kind) {
  if (host.empty()) return;
  for (const auto& r : list) {
    if (r.first == host) return;
  }
  list.emplace_back(host, kind);
}

bool law_known(const NicLaw& law) { return is_known_law_name(law.klass); }

nlohmann::json fp_law_json(const NicLaw& law) {
  // An unrecognised law becomes an empty object, so its key stays present in the fingerprint's
  // JSON without numbers that mean nothing.
  if (!law_known(law)) return nlohmann::json::object();
  return {{"klass", law.klass},
          {"quantum_b", law.quantum_b},
          {"batch_pkts", law.batch_pkts},
          {"batch_period_us", law.batch_period_us},
          {"flush_us", law.flush_us},
          {"flush_lo_us", law.flush_lo_us},
          {"flush_hi_us", law.flush_hi_us},
          {"batchgap_us", law.batchgap_us},
          {"size_cv", law.size_cv},
          {"align_frac", law.align_frac},
          {"confidence", law.confidence}};
}

nlohmann::json nic_fp_to_json(const NicFp& fp) {
  return {{"version", fp.version},          {"pkt_law", fp_law_json(fp.pkt_law)},
          {"byte_law", fp_law_json(fp.byte_law)}, {"finest_counter", fp.finest_counter},
          {"onset_res_us", fp.onset_res_us}, {"probe_payload", fp.probe_payload},
          {"frame_wire", fp.frame_wire},    {"frag_unit_b", fp.frag_unit_b},
          {"n_trials", fp.n_trials},        {"t", fp.t}};
}

nlohmann::json trial_to_json(const std::vector<FingerprintTrial>& trials) {
  nlohmann::json a = nlohmann::json::array();
  for (const auto& t : trials) {
    a.push_back({{"payload", t.payload},
                 {"echoes_sent", t.echoes_sent},
                 {"echoes_answered", t.echoes_answered},
                 {"distinct_totals", t.distinct_totals},
                 {"k_obs", t.k_obs},
                 {"b_obs", t.b_obs},
                 {"ok", t.ok}});
  }
  return a;
}

// One group per rung: payload, then echoes sent, answered, distinct totals and k_obs, for example
// "1000B:s8/a7/d3/k4/ok".
std::string rung_text(const std::vector<FingerprintTrial>& trials) {
  if (trials.empty()) return "none";
  std::string out;
  for (const auto& t : trials) {
    if (!out.empty()) out += " ";
    out += fmt("%dB:s%d/a%d/d%d/k%d/%s", t.payload, t.echoes_sent, t.echoes_answered, t.distinct_totals, t.k_obs,
               t.ok ? "ok" : "no");
  }
  return out;
}

// Tries the candidates in order and stops at the first that settles, then hands the fingerprint to
// ctx and judges it. Settling and success are separate: a reflector can settle and the stage still
// abstain because neither counter shows a known law.
StageResult stage_nicfp(DeepCalContext& ctx) {
  // 1-2. hop survey towards the probe host and the configured resolvers
  const std::vector<std::string> targets = path_probe_targets(ctx.options.probe_host);
  const HopSurvey survey = hop_survey(targets, kSurveyMaxTtl, true);
  ctx.emit("hop survey: " + hop_survey_text(survey));
  nlohmann::json hops = nlohmann::json::array();
  for (const auto& h : survey.hops) {
    hops.push_back({{"ttl", h.ttl}, {"ip", h.ip}, {"direction", h.direction}, {"answers_echo", h.answers_echo},
                    {"frag_te", h.frag_te}});
  }
  ctx.report["hop_survey"] = {{"hops", hops}, {"directions_tried", survey.directions_tried}};
  // 3. candidates
  const auto near = select_hops(survey, HopSelection::echo_frag_first, kSurveyMaxTtl);
  std::vector<Reflector> candidates;
  // Near hops go in before the gateway, so they are tried first and the gateway is the last
  // resort. With neither, the cascade and the retry are both skipped and the stage abstains.
  for (std::size_t i = 0; i < near.size() && i < kMaxNearHops; ++i) add_unique_reflector(candidates, near[i].ip, "near-hop");
  add_unique_reflector(candidates, ctx.identity.gateway_ip, "gateway");
  // 4-5. cascade
  NicFingerprint working = empty_nic_fingerprint(ctx.wall_seconds());
  std::string used_host;
  std::string used_kind;
  nlohmann::json attempts = nlohmann::json::array();
  const FingerprintIo io = interface_fingerprint_io(ctx.ifindex);
  const double ladder_cost = ladder_cost_bytes();
  for (const auto& [host, kind] : candidates) {
    // A deadline of 0 or less means no limit. It is looked at only between candidates, so an
    // attempt begun just before it may still run past it.
    if (ctx.deadline > 0 && ctx.wall_seconds() >= ctx.deadline) {
      ctx.emit("reflector cascade stopped: stage time limit");
      break;
    }
    // At 60 echoes spent, 60 + 15 = 75 still passes; at 61 the cascade stops. Starting from 0,
    // four attempts at the full 15 fit, one for each possible candidate.
    if (ctx.echo_count + kEchoPerAttemptCap > kEchoRunBudget - kEchoReserve) {
      ctx.emit(fmt("reflector cascade stopped: %d/%d echoes spent, %d reserved for burst-tolerance top-up + "
                   "micro-burst tracker",
                   ctx.echo_count, kEchoRunBudget, kEchoReserve));
      break;
    }
    const double spent = stage_bytes_spent(ctx);
    // A grant of 0 or less means no byte limit. The cost of the next attempt is added up front
    // because nothing here stops an attempt halfway.
    if (ctx.grant > 0 && spent + ladder_cost > ctx.grant) {
      ctx.emit("reflector cascade stopped: stage budget (" + format_bytes(spent) + " spent of " +
               format_bytes(ctx.grant) + " granted; another attempt costs ~" + format_bytes(ladder_cost) + ")");
      break;
    }
    // A short check of at most 4.5 s keeps a silent host from using up the 15 s ladder budget.
    const EchoCeiling q = probe_echo_ceiling(io, host, kQualifyBudgetS);
    if (!q.usable) {
      // Only the qualifying probes are charged, since no ladder was walked. working stays as it
      // was, so an earlier attempt's trials survive a later disqualified host.
      ctx.echo_count += q.probes;
      ctx.emit(fmt("reflector=%s (%s) disqualified: silent at %d B (the ladder's smallest rung) in %d probe(s), "
                   "%.1fs; a full ladder attempt costs up to %.0fs",
                   host.c_str(), kind.c_str(), q.silent_payload, q.probes, q.secs, kAttemptBudgetS));
      attempts.push_back({{"host", host}, {"kind", kind}, {"settled", false}, {"disqualified", true},
                          {"qual_reason", q.verdict}, {"qual_probes", q.probes}, {"qual_secs", q.secs},
                          {"qual_silent_payload", q.silent_payload}, {"rungs", nlohmann::json::array()}});
      continue;
    }
    if (q.silent_max > 0) {
      ctx.emit(fmt("ladder starts below %d B: the qualifier proved that rung silent (%d of %d rungs to walk)",
                   q.silent_max, static_cast<int>(echo_payload_sizes(q.silent_max).size()),
                   static_cast<int>(payload_ladder().size())));
    }
    // Passing silent_max on saves walking rungs the qualifier has already found silent.
    NicFingerprint fp = probe_nic_fingerprint(ctx.ifindex, host, kRepetitions, kAttemptBudgetS, q.silent_max);
    ctx.echo_count += q.probes + kEchoPerAttempt;
    // A payload above 0 is the mark of a settled fingerprint; the retry uses the same test.
    const bool settled = fp.probe_payload > 0;
    ctx.emit(fmt("reflector=%s (%s) settled=%s rungs=[%s]", host.c_str(), kind.c_str(), yes_no(settled),
                 rung_text(fp.trials).c_str()));
    attempts.push_back({{"host", host}, {"kind", kind}, {"settled", settled}, {"qual_silent_max", q.silent_max},
                        {"rungs", trial_to_json(fp.trials)}});
    // The move comes after the trials were reported, as fp must not be read afterwards. Unsettled
    // attempts are kept too, so the final result can show the rungs of the last one.
    working = std::move(fp);
    if (settled) {
      used_host = host;
      used_kind = kind;
      break;
    }
  }
  // 6. retry
  bool retry = false;
  if (used_host.empty()) {
    std::string host = ctx.identity.gateway_ip;
    std::string kind = "gateway";
    // The retry prefers the gateway, the reverse of the cascade's order, and takes the nearest
    // selected hop only when no gateway is known.
    if (host.empty() && !near.empty()) {
      host = near.front().ip;
      kind = "near-hop";
    }
    if (!host.empty()) {
      retry = true;
      ctx.emit(fmt("reflector unusable \u2014 retry after %.0fs quiet", kRetryQuietS));
      (void)wait_counters_quiet(ctx, kRetryQuietS, kQuietPollS, kQuietBytes);
      // No qualifier runs on this path, so silent_max is 0, the whole ladder is open and only the
      // flat 12 echoes are charged.
      NicFingerprint fp = probe_nic_fingerprint(ctx.ifindex, host, kRepetitions, kAttemptBudgetS, 0);
      ctx.echo_count += kEchoPerAttempt;
      const bool settled = fp.probe_payload > 0;
      ctx.emit(fmt("reflector=%s (%s,retry) settled=%s rungs=[%s]", host.c_str(), kind.c_str(), yes_no(settled),
                   rung_text(fp.trials).c_str()));
      attempts.push_back({{"host", host}, {"kind", kind + "-retry"}, {"settled", settled},
                          {"rungs", trial_to_json(fp.trials)}});
      working = std::move(fp);
      if (settled) {
        used_host = host;
        // The "-retry" suffix goes into the attempts list only. The plain kind is kept here
        // because the LAN-only test below compares it with "gateway".
        used_kind = kind;
      }
    }
  }
  // 7-8. hand over
  const bool lan_only = !used_host.empty() && used_kind == "gateway";
  // Copies just the NicFp part; trials, burst pass and ladder stay in working, which is still read
  // below. This happens for an unsettled fingerprint as well.
  ctx.nic_fp = static_cast<const NicFp&>(working);
  if (lan_only) {
    // Cleared explicitly so that values already in ctx do not pass for results of this run. The
    // counter law itself is still handed on, as it describes the interface and not the line.
    ctx.fp_burst_pass = BurstPass{};
    ctx.ladder_points.clear();
    ctx.emit("burst_pass suppressed: gateway reflector is LAN-local (not a WAN line property)");
  } else {
    ctx.fp_burst_pass = working.burst_pass;
    ctx.ladder_points = working.ladder;
  }
  // 9. reflector object
  const nlohmann::json reflector = {
      {"used_host", used_host.empty() ? nlohmann::json(nullptr) : nlohmann::json(used_host)},
      {"used_kind", used_kind.empty() ? nlohmann::json(nullptr) : nlohmann::json(used_kind)},
      {"burst_pass_lan_only", lan_only},
      {"attempts", attempts}};
  // 10. verdict
  const NicFp& fp = ctx.nic_fp;
  // One recognised law, packet or byte, is enough for success.
  if (law_known(fp.pkt_law) || law_known(fp.byte_law)) {
    // Filed under the NIC, not the line, and only on this branch, so an abstaining run leaves the
    // stored record alone. The outcome of save() is ignored: a failed write does not fail the
    // stage.
    ctx.store.nic_record(ctx.identity.nic).nic_fp = fp;
    if (ctx.options.persist) (void)ctx.store.save();
    ctx.emit(fmt("pkt=%s byte=%s finest=%s onset_res=%.0fus payload=%.0fB frame_wire=%.0fB",
                 known_or(fp.pkt_law.klass, "unknown").c_str(), known_or(fp.byte_law.klass, "unknown").c_str(),
                 fp.finest_counter.empty() ? "none" : fp.finest_counter.c_str(), fp.onset_res_us, fp.probe_payload,
                 fp.frame_wire));
    if (fp.byte_law.klass == "byte_quantized") {
      ctx.emit(fmt("byte-quantized B=%.0fB T=%.2fms (flush-excision would arm)", fp.byte_law.quantum_b,
                   fp.byte_law.flush_us / kUsPerMs));
    }
    // Turns only an empty class into null. A name that is set but not recognised is passed on as
    // it stands, whereas the trace line prints it as "unknown".
    auto klass_or_null = [](const NicLaw& l) {
      return l.klass.empty() ? nlohmann::json(nullptr) : nlohmann::json(l.klass);
    };
    return stage_ok({{"nic_fp", nic_fp_to_json(fp)},
                     {"pkt_law", klass_or_null(fp.pkt_law)},
                     {"byte_law", klass_or_null(fp.byte_law)},
                     {"finest", fp.finest_counter.empty() ? nlohmann::json(nullptr) : nlohmann::json(fp.finest_counter)},
                     {"onset_res_us", fp.onset_res_us},
                     {"reflector", reflector},
                     {"rungs", trial_to_json(working.trials)}});
  }
  // The missing reflector is tested first, because the trial count says something about the line
  // only once a host has settled. After that, 3 trials read as "busy line" and 4 as "no
  // reproducible law".
  const std::string reason = used_host.empty()                 ? "reflector unusable"
                             : fp.n_trials >= kMinTrialsForLaw ? "no reproducible law"
                                                               : "busy line";
  ctx.emit(fmt("abstained (%s) n_trials=%d retry=%s", reason.c_str(), fp.n_trials, retry ? "true" : "false"));
  return stage_failed("fingerprint unknown (" + reason + ")", {{"abstained", true},
                                                               {"reason", reason},
                                                               {"n_trials", fp.n_trials},
                                                               {"retry", retry},
                                                               {"reflector", reflector},
                                                               {"rungs", trial_to_json(working.trials)}});
}

}  // namespace lineest

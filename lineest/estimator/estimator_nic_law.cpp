// The NIC counter law on the estimator: gathers the options, the stored
// fingerprint, the line state and the probe, and hands them to the pure steps
// of passive/nic_law_resolution.h.
#include <algorithm>
#include <cmath>

#include "lineest/decisions/bucket_verdicts.h"
#include "lineest/estimator/epoch_evaluation.h"
#include "lineest/estimator/real_estimator.h"
#include "lineest/netenv/link_facts.h"
#include "lineest/passive/poll_calibration.h"
#include "lineest/probes/burst_pass.h"
#include "lineest/probes/counter_law.h"
#include "lineest/probes/nic_fingerprint_probe.h"
#include "lineest/sched/startup_pass.h"

namespace lineest {
namespace {

constexpr const char* kPersistFpTag = "persist_fp";
constexpr int kFingerprintRepetitions = 8;
constexpr double kFingerprintBudget_s = 15.0;
// The echo series of one fingerprint run: about 1.3 MB up (lab, 2026-12-15:
// 1.27 MB to the first hop beyond a 40/8 line); towards the first hop beyond
// the home router all of it crosses the line, towards the gateway none.
constexpr double kFingerprintLineBytes = 1.3e6;

}  // namespace

void RealEstimator::resolve_nic_law(const std::string& target, LineRecord& line, NicRecord& nic,
                                    const std::string& gateway, int ifindex) {
  NicLawMembers& m = nic_law_;
  m.usb_excision = UsbExcision{};
  NicLawOptions opt;
  opt.usb_b = config_.usb_b;
  opt.usb_flush_ms = config_.usb_flush_ms;
  opt.no_nic_fingerprint = config_.no_nic_fingerprint;
  opt.no_probes = config_.no_probes;
  opt.re_fingerprint = config_.re_fingerprint;
  opt.no_usb_excise = config_.no_usb_excise;
  const ManualLaw manual = manual_law(opt);
  NicFp working = nic.nic_fp;
  const double now = clock_->unix_s();
  m.nic_fp_cached = false;

  switch (choose_nic_law_source(opt, working, now)) {
    case NicLawSource::manual:
      startup_deferral_.nic_law_deferred = false;
      log(manual_law_text(manual));
      break;
    case NicLawSource::skipped:
      startup_deferral_.nic_law_deferred = false;
      log(skipped_law_text(working));
      break;
    case NicLawSource::cached:
      startup_deferral_.nic_law_deferred = false;
      m.nic_fp_cached = true;
      m.rx_ladder_wanted = true;  // no probe, so no ladder: the main loop sweeps one
      log(cached_law_text(working, now));
      break;
    case NicLawSource::active: {
      // Tests that give no probe seam never send probe traffic.
      const bool may_probe = deps_.fingerprint_probe || !deps_.skip_hop_search;
      std::string reason;
      if (may_probe && check_foreign_traffic(ifindex, &reason)) {
        // One deferral for the whole start-up calibration: the law step waits
        // with the sweep, on the same retry time.
        startup_deferral_.nic_law_deferred = true;
        defer_startup_calibration(reason);
        break;
      }
      startup_deferral_.nic_law_deferred = false;
      if (resume_startup(startup_deferral_)) {
        log("startup calibration resumed: traffic quiet");
        // While the line was busy the interface's send counter held mostly the
        // other traffic's bytes (a download's acknowledgements), not the pass's:
        // what it counted since the last charge is left out; what the pass
        // spent before stays spent.
        if (startup_budget_on_) {
          startup_budget_mark(ifindex);
          startup_quiet_spent_ = startup_budget_.spent();
        }
      }
      const auto probe = [&](const std::string& reflector) {
        if (deps_.fingerprint_probe)
          return deps_.fingerprint_probe(ifindex, reflector, kFingerprintRepetitions, kFingerprintBudget_s, 0, 1.0);
        // The probe reads the counters while each reply arrives: above-normal
        // priority (where permitted) keeps those reads on time on a busy host,
        // for this probe only.
        struct PriorityGuard {
          RealEstimator& est;
          bool raised;
          ~PriorityGuard() {
            if (raised) est.set_process_priority(false);
          }
        } priority{*this, !priority_raised_};
        if (priority.raised) set_process_priority(true);
        std::lock_guard p(probe_mutex_);
        return probe_nic_fingerprint(ifindex, reflector, kFingerprintRepetitions, kFingerprintBudget_s, 0);
      };
      NicFingerprint result = empty_nic_fingerprint(now);
      bool ran = false;
      bool via_gateway = false;
      std::string reflector;
      // Under the test seam the hop is the injected one; no search is sent.
      bool hop_usable =
          may_probe && !target.empty() && (deps_.skip_hop_search ? echo_hop_usable_ : locate_target_hop(target));
      bool hop_spared = false;  // a hop that could reflect the ladder, left out for the budget
      if (hop_usable && !startup_budget_allows(kFingerprintLineBytes)) {
        hop_usable = false;
        hop_spared = true;
        m.rx_ladder_wanted = true;  // no ladder from the pass: the main loop sweeps one once the lines allow
        char kb[160];
        std::snprintf(kb, sizeof kb,
                      "NIC fp: no echo bursts beyond the line (start-up budget: %.0f KB left, they need about %.0f KB)"
                      " \xe2\x80\x94 the gateway answers for the law",
                      startup_budget_.left_bytes() / 1024.0, kFingerprintLineBytes / 1024.0);
        log(kb);
      }
      if (startup_budget_on_) startup_budget_charge(ifindex, "path probes");
      if (hop_usable) {
        reflector = echo_hop_addr_;
        result = probe(reflector);
        ran = true;
        if (startup_budget_on_) startup_budget_charge(ifindex, "NIC echo bursts");
      }
      // The ISP hop's echoes crossed the line even when they gave no counter
      // law; the gateway's never do. So a ladder from the hop is kept while the
      // gateway is probed for the law alone.
      std::vector<LadderSample> hop_ladder = ran ? result.ladder : std::vector<LadderSample>{};
      bool gateway_answered = false;
      if (may_probe && probe_gateway_next(result, gateway, reflector)) {
        result = probe(gateway);
        ran = true;
        gateway_answered = true;
        via_gateway = hop_ladder.empty();
        if (startup_budget_on_) startup_budget_mark(ifindex);  // the gateway's echoes stay on the LAN
      }
      m.rx_ladder = !hop_ladder.empty() ? std::move(hop_ladder) : ran ? result.ladder : std::vector<LadderSample>{};
      m.rx_ladder_via_gateway = via_gateway;
      // The gateway answered only because the pass kept its budget: its ladder
      // would close the rx burst gate as if no hop could reflect one. None is
      // held, and the main loop's sweep at the hop stays wanted.
      if (hop_spared && via_gateway) {
        m.rx_ladder.clear();
        m.rx_ladder_via_gateway = false;
      }
      m.rx_ladder_max_b = ladder_max_octets(m.rx_ladder);
      keep_rx_ladder(echo_hop_addr_);
      const ActiveOutcome out = active_outcome(result);
      if (out.store_fp) {
        nic.nic_fp = static_cast<const NicFp&>(result);
        nic.nic_fp.law_source.clear();
      }
      // The gateway's echo bursts never cross the line: how fast they pass
      // says nothing of how the line passes a cold burst (read as the line's,
      // a LAN's gigabit closed the rx burst button as a token bucket).
      const bool lan_pass = gateway_answered && out.merge_burst;
      if (lan_pass) log("burst_pass suppressed: gateway reflector is LAN-local (not a WAN line property)");
      if (out.merge_burst && !lan_pass) line.burst_pass = merge_burst_pass(line.burst_pass, result.burst_pass);
      if (out.store_fp || (out.merge_burst && !lan_pass)) persist(kPersistFpTag, 0, 0, 0, 0);
      log(active_law_text(result, working));
      if (out.store_fp) working = nic.nic_fp;
      // The probe's echoes wait for a quiet line: one that found nothing while
      // others' traffic took the line was kept from probing, and the step is
      // retried as a busy line's is.
      if (ran && !out.store_fp && !out.merge_burst && check_foreign_traffic(ifindex, &reason)) {
        startup_deferral_.nic_law_deferred = true;
        defer_startup_calibration(reason);
      }
      break;
    }
  }

  m.usb_excision = arm_usb_excision(manual, working, opt.no_usb_excise);
  if (const std::string t = usb_excision_text(m.usb_excision, manual.manual); !t.empty()) log(t);
  set_onset_law(working);
  if (const std::string t = burst_pass_text(line.burst_pass, current_seat_record(store_).rx_committed.bps); !t.empty())
    log(t);
  if (const std::string t = router_fifo_text(line.router_fifo); !t.empty()) log(t);
  if (const std::string t = rx_peak_class_text(line.rx_peak); !t.empty()) log(t);
}

void RealEstimator::set_onset_law(const NicFp& fp) { nic_law_.onset_law = onset_law_from(fp); }

bool RealEstimator::press_law_probe_allowed() const {
  NicLawOptions opt;
  opt.usb_b = config_.usb_b;
  opt.usb_flush_ms = config_.usb_flush_ms;
  return !config_.no_nic_fingerprint && !config_.no_probes && !manual_law(opt).manual;
}

bool RealEstimator::adopt_press_law(const NicFingerprint& fp, const std::string& hop, LineRecord& line) {
  NicRecord& nic = store_.nic_record(store_.cur_nic);
  const ActiveOutcome out = active_outcome(fp);
  if (out.store_fp) {
    nic.nic_fp = static_cast<const NicFp&>(fp);
    nic.nic_fp.law_source.clear();
    set_onset_law(nic.nic_fp);
    NicLawOptions opt;
    opt.usb_b = config_.usb_b;
    opt.usb_flush_ms = config_.usb_flush_ms;
    nic_law_.usb_excision = arm_usb_excision(manual_law(opt), nic.nic_fp, config_.no_usb_excise);
    log("rx burst: echo bursts at " + hop + " timed the adapter's counters: " + nic_fingerprint_text(nic.nic_fp));
  } else {
    log("rx burst: echo bursts at " + hop + " gave no counter law" + late_echo_note());
  }
  // The hop's replies crossed the line: how fast a cold one passed is the line's.
  if (out.merge_burst) {
    line.burst_pass = merge_burst_pass(line.burst_pass, fp.burst_pass);
    if (const std::string t = burst_pass_text(line.burst_pass, current_seat_record(store_).rx_committed.bps);
        !t.empty())
      log(t);
  }
  if (out.store_fp || out.merge_burst) persist(kPersistFpTag, 0, 0, 0, 0);
  return out.merge_burst;
}

double RealEstimator::link_speed_ceiling(int direction) {
  double rx = 0, tx = 0;
  bool wifi = false;
  int type = 0;
  if (!interface_link(ifindex_, &rx, &wifi, &type, &tx)) return link_speed_ceiling_Bps(0);
  return link_speed_ceiling_Bps(direction == 1 ? tx : rx);
}

void RealEstimator::learn_passive_law(const std::function<void(const std::string&)>& sink) {
  NicFp& stored = store_.nic_record(store_.cur_nic).nic_fp;
  const CounterRegimeResult& r = epoch_state().regime_rx;
  PassiveLawInput in;
  in.regime = r.regime;
  in.reason = r.reason;
  in.grid_us = r.grid_us;
  in.quantum_b = r.q_bytes;
  in.batch_pkts = r.batchpkts;
  in.conf = r.conf;
  const double now = clock_->unix_s();
  const CadenceStat cadence = fresh_poll_cadence(store_.nic_record(store_.cur_nic).poll_cal, now);
  in.cadence_mod_us = cadence.valid ? cadence.modal_us : 0.0;
  const PassiveLawStep step = learn_passive_law_step(nic_law_.passive_law_history, stored, in, now);
  if (!step.stored) return;
  set_onset_law(stored);
  if (!step.changed) return;
  sink(step.note);
  persist(kPersistFpTag, 0, 0, 0, 0);
}

void RealEstimator::reset_passive_law_state() { nic_law_.passive_law_history = LawHistory{}; }

std::vector<std::uint8_t> RealEstimator::usb_flush_marks(const PollSeries& series) const {
  const UsbExcision& x = nic_law_.usb_excision;
  if (!x.armed) return {};
  return mark_timer_aligned_ticks(series.t_us, series.octets, x.quantum_b, x.flush_us, x.band_lo_us, x.band_hi_us);
}

}  // namespace lineest

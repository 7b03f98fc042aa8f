// JSON forms of the line store's records (linespeed_fp.json, schema 4).
//
// A record whose members map one to one onto the keys of its JSON object is a
// field table (record_fields.h): the table is its writer (keys in table order)
// and its reader. Entries and sub-objects that nest records or write groups of
// keys on a condition are composed by hand from those tables.
#include "lineest/store/store_records.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "lineest/store/record_fields.h"

namespace lineest {
namespace {

using W = StoreWriteJson;
using R = StoreReadJson;
using When = WriteWhen;

// Every number that is not an integer key is written as a JSON floating number
// (a whole value keeps its fraction: 250.0), NaN and infinities as null.
W num(double v) { return W(v); }
// Widened to 64 bits and kept an integer, so json_opt_int, which refuses floating numbers, could
// still read it.
W integer(std::int32_t v) { return W(static_cast<std::int64_t>(v)); }

// "samples": keys are train lengths as decimal text, parsed like strtol (leading
// blanks, a sign, digits; trailing text ignored); keys without digits or outside
// the 32-bit range are skipped, as are values that are not numbers.
std::vector<std::pair<std::int32_t, std::int32_t>> read_samples(const R& ratelimit) {
  // Pairs come out in the text order of the keys, since the parsed object is key-sorted: "10"
  // precedes "2". A caller that needs numeric order has to sort.
  std::vector<std::pair<std::int32_t, std::int32_t>> out;
  const R* s = json_object_member(ratelimit, "samples");
  if (s == nullptr) return out;
  for (auto it = s->begin(); it != s->end(); ++it) {
    if (!it.value().is_number()) continue;
    const std::int32_t n = json_int_or(*s, it.key(), 0);
    const std::string& key = it.key();
    // strtoll sets errno on overflow but does not reset it on success, so an old ERANGE would make
    // a good key look out of range.
    errno = 0;
    char* end = nullptr;
    const long long k = std::strtoll(key.c_str(), &end, 10);
    // end equal to the start means that no digits were found. "12abc" still gives 12.
    if (end == key.c_str() || errno == ERANGE) continue;
    if (k < std::numeric_limits<std::int32_t>::min() ||
        k > std::numeric_limits<std::int32_t>::max()) {
      continue;
    }
    out.emplace_back(static_cast<std::int32_t>(k), n);
  }
  return out;
}

// ---- field tables, in file key order ----

constexpr Field<CommittedRate> kCommittedRate[] = {
    field<&CommittedRate::bps>("bps"),
    field<&CommittedRate::t>("t"),
    field<&CommittedRate::tier>("tier"),
};

// The evidence under "ev" is not part of this table; to_json and from_json add it around the
// table's keys. The key texts are the file format, so renaming one leaves values stored under the
// old name unread.
constexpr Field<HighWater> kHighWater[] = {
    field<&HighWater::bps>("bps"),
    field<&HighWater::t>("t"),
};

// The position of an entry sets the order of keys in the written file; reading goes by key name.
constexpr Field<BurstPass> kBurstPass[] = {
    field<&BurstPass::bps>("bps"),
    field<&BurstPass::lo_bps>("lo_bps"),
    field<&BurstPass::hi_bps>("hi_bps"),
    field<&BurstPass::probe_bytes>("probe_bytes"),
    field<&BurstPass::t>("t"),
    field<&BurstPass::hist>("hist"),
    field<&BurstPass::nic_bps>("nic_bps"),
    field<&BurstPass::slope_bps>("slope_bps"),
    field<&BurstPass::ratio>("ratio"),
    field<&BurstPass::verdict>("verdict"),
    field<&BurstPass::knee_b>("knee_b"),
    field<&BurstPass::peak_bps>("peak_bps"),
    field<&BurstPass::cir_bps>("cir_bps"),
};

// from_json drops a run unless both n and max_bps are positive, so those two keys decide whether
// the others count.
constexpr Field<DemoteRun> kDemoteRun[] = {
    field<&DemoteRun::n>("n"),
    field<&DemoteRun::t_first>("t_first"),
    field<&DemoteRun::t_last>("t_last"),
    field<&DemoteRun::max_bps>("max_bps"),
};

constexpr Field<WanRate> kWanRate[] = {
    field<&WanRate::bps>("bps"),
    field<&WanRate::seat>("seat"),
    field<&WanRate::medium>("medium"),
    field<&WanRate::clean>("clean"),
    field<&WanRate::t>("t"),
};

// The fit has its own time in fit_t, apart from the t of the peak, so the two can be of different
// age.
constexpr Field<RxPeak> kRxPeak[] = {
    field<&RxPeak::bps>("bps"),
    field<&RxPeak::hist>("hist"),
    field<&RxPeak::t>("t"),
    field<&RxPeak::method>("method"),
    field<&RxPeak::fit_peak_bps>("fit_peak_bps"),
    field<&RxPeak::fit_cir_bps>("fit_cir_bps"),
    field<&RxPeak::knee_b>("knee_b"),
    field<&RxPeak::fit_pairs>("fit_pairs"),
    field<&RxPeak::fit_t>("fit_t"),
};

constexpr Field<BufferDepth> kBufferDepth[] = {
    field<&BufferDepth::bytes>("bytes"),
    field<&BufferDepth::ms_at_line>("ms_at_line"),
    field<&BufferDepth::method>("method"),
    field<&BufferDepth::band>("band"),
    field<&BufferDepth::ref_bps>("ref_bps"),
    field<&BufferDepth::n_episodes>("n_episodes"),
    field<&BufferDepth::n_scans>("n_scans"),
    field<&BufferDepth::worst_excursion_ms>("worst_excursion_ms"),
    field<&BufferDepth::t>("t"),
};

// The "route" of a path fact.
constexpr Field<PathFact> kRoute[] = {
    field<&PathFact::nic>("nic"),
    field<&PathFact::gateway_ip>("gateway_ip"),
    field<&PathFact::direction>("direction"),
    field<&PathFact::hop_ip>("hop_ip"),
    field<&PathFact::hop_ttl>("hop_ttl"),
    field<&PathFact::route_t>("t"),
};

// c_bps and c_src are left out when not set. rebase needs a positive c_bps and a known c_src, so a
// reading stored without them keeps its size as measured.
constexpr Field<RouterFifo> kRouterFifo[] = {
    field<&RouterFifo::q_bytes>("q_bytes"),
    field<&RouterFifo::q_delay_ms>("q_delay_ms"),
    field<&RouterFifo::method>("method"),
    field<&RouterFifo::band>("band"),
    field<&RouterFifo::t>("t"),
    field<&RouterFifo::seat>("seat"),
    field<&RouterFifo::medium>("medium"),
    field<&RouterFifo::c_bps>("c_bps", When::positive),
    field<&RouterFifo::c_src>("c_src", When::set),
};

// peak_bps, peak_method, peak_t and regime are the members that TxCbs::merge can keep from an
// older reading, so they may be older than t.
constexpr Field<TxCbs> kTxCbs[] = {
    field<&TxCbs::cbs_bytes>("cbs_bytes"),
    field<&TxCbs::method>("method"),
    field<&TxCbs::band>("band"),
    field<&TxCbs::drain_bps>("drain_bps"),
    field<&TxCbs::t>("t"),
    field<&TxCbs::peak_bps>("peak_bps"),
    field<&TxCbs::peak_method>("peak_method"),
    field<&TxCbs::peak_t>("peak_t"),
    field<&TxCbs::regime>("regime"),
    field<&TxCbs::seat>("seat"),
    field<&TxCbs::medium>("medium"),
};

// Offload states are -1 until read and are written only once read.
constexpr Field<OffloadFeature> kOffloadPerFamily[] = {
    field<&OffloadFeature::st>("st"),
    field<&OffloadFeature::en4>("en4", When::known),
    field<&OffloadFeature::en6>("en6", When::known),
    field<&OffloadFeature::op4>("op4", When::known),
    field<&OffloadFeature::op6>("op6", When::known),
    field<&OffloadFeature::fr4>("fr4", When::known),
    field<&OffloadFeature::fr6>("fr6", When::known),
};

// URO has one setting per state, kept in the family-4 members.
constexpr Field<OffloadFeature> kOffloadSingle[] = {
    field<&OffloadFeature::st>("st"),
    field<&OffloadFeature::en4>("en", When::known),
    field<&OffloadFeature::op4>("op", When::known),
    field<&OffloadFeature::fr4>("fr", When::known),
};

// lvl is left out unless positive; decl is what NicOffloads::present looks at, so an event with an
// empty decl is not written at all.
constexpr Field<UdpEvt> kUdpEvt[] = {
    field<&UdpEvt::decl>("decl"),
    field<&UdpEvt::lvl>("lvl", When::positive),
    field<&UdpEvt::t>("t"),
};

// st is always written with the group, the other settings only once they are known, so a missing
// key is different from a stored 0.
constexpr Field<UdpCap> kUdpCap[] = {
    field<&UdpCap::st>("st"),
    field<&UdpCap::uro_sup>("uro_sup", When::known),
    field<&UdpCap::uso_max4>("uso_max4", When::known),
    field<&UdpCap::uso_max6>("uso_max6", When::known),
    field<&UdpCap::uso_seg4>("uso_seg4", When::known),
};

constexpr Field<GlobOffload> kGlobOffload[] = {
    field<&GlobOffload::st>("st"),
    field<&GlobOffload::rsc>("rsc", When::known),
    field<&GlobOffload::task>("task", When::known),
    field<&GlobOffload::pcf>("pcf", When::known),
};

// An empty verdict keeps the whole group out of the file. reason appears only when it has text.
constexpr Field<RscBasis> kRscBasis[] = {
    field<&RscBasis::verdict>("verdict"),
    field<&RscBasis::reason>("reason", When::set),
    field<&RscBasis::k>("k"),
    field<&RscBasis::m>("m"),
    field<&RscBasis::dpkts>("dpkts"),
    field<&RscBasis::doct>("doct"),
    field<&RscBasis::n1601>("n1601"),
    field<&RscBasis::s1601>("s1601"),
    field<&RscBasis::n1602>("n1602"),
    field<&RscBasis::s1602>("s1602"),
    field<&RscBasis::bb>("bb"),
    field<&RscBasis::span_s>("span_s"),
    field<&RscBasis::t>("t"),
};

constexpr Field<RscNbl> kRscNbl[] = {
    field<&RscNbl::verdict>("verdict"),
    field<&RscNbl::reason>("reason", When::set),
    field<&RscNbl::kc>("kc"),
    field<&RscNbl::dpkts>("dpkts"),
    field<&RscNbl::doct>("doct"),
    field<&RscNbl::n1227>("n1227"),
    field<&RscNbl::c1227>("c1227"),
    field<&RscNbl::exc>("exc"),
    field<&RscNbl::ge2>("ge2"),
    field<&RscNbl::span_s>("span_s"),
    field<&RscNbl::t>("t"),
};

// The two levels are written only when positive and lost only when set; the counters are written
// even at zero, so a zero count remains visible in the file.
constexpr Field<UdpOffload> kUdpOffload[] = {
    field<&UdpOffload::rx>("rx"),
    field<&UdpOffload::rx_lvl>("rx_lvl", When::positive),
    field<&UdpOffload::tx>("tx"),
    field<&UdpOffload::tx_lvl>("tx_lvl", When::positive),
    field<&UdpOffload::ran>("ran"),
    field<&UdpOffload::lost>("lost", When::set),
    field<&UdpOffload::span_s>("span_s"),
    field<&UdpOffload::dpkts>("dpkts"),
    field<&UdpOffload::doct>("doct"),
    field<&UdpOffload::n1515>("n1515"),
    field<&UdpOffload::uro_seg>("uro_seg"),
    field<&UdpOffload::uro_exc>("uro_exc"),
    field<&UdpOffload::uro_ge2>("uro_ge2"),
    field<&UdpOffload::uro_b>("uro_b"),
    field<&UdpOffload::n1482>("n1482"),
    field<&UdpOffload::uso_msg>("uso_msg"),
    field<&UdpOffload::uso_hw>("uso_hw"),
    field<&UdpOffload::uso_sw>("uso_sw"),
    field<&UdpOffload::uso_dg>("uso_dg"),
    field<&UdpOffload::uso_split>("uso_split"),
    field<&UdpOffload::t>("t"),
};

constexpr Field<BasisCert> kBasisCert[] = {
    field<&BasisCert::rx>("rx"),
    field<&BasisCert::tx>("tx"),
    field<&BasisCert::bpp_rx>("bpp_rx", When::positive),
    field<&BasisCert::bpp_tx>("bpp_tx", When::positive),
    field<&BasisCert::ub>("ub"),
    field<&BasisCert::t>("t"),
};

// The three ever and mixed members are written only when set, which keeps the usual entry shorter;
// the remaining counters go out whatever their value.
constexpr Field<OffloadState> kOffloadState[] = {
    field<&OffloadState::core>("core"),
    field<&OffloadState::core_lvl>("core_lvl", When::positive),
    field<&OffloadState::iface>("iface"),
    field<&OffloadState::iface_lvl>("iface_lvl", When::positive),
    field<&OffloadState::modern>("modern"),
    field<&OffloadState::modern_lvl>("modern_lvl", When::positive),
    field<&OffloadState::kw>("kw"),
    field<&OffloadState::n1226>("n1226"),
    field<&OffloadState::n1514>("n1514"),
    field<&OffloadState::n1516>("n1516"),
    field<&OffloadState::n1613>("n1613"),
    field<&OffloadState::n1614>("n1614"),
    field<&OffloadState::n1627>("n1627"),
    field<&OffloadState::n1628>("n1628"),
    field<&OffloadState::undec>("undec"),
    field<&OffloadState::rsc_dis>("rsc_dis"),
    field<&OffloadState::uro_dis>("uro_dis"),
    field<&OffloadState::uso_dis>("uso_dis"),
    field<&OffloadState::sw_rsc4>("sw_rsc4"),
    field<&OffloadState::hw_rsc4>("hw_rsc4"),
    field<&OffloadState::sw_rsc6>("sw_rsc6"),
    field<&OffloadState::hw_rsc6>("hw_rsc6"),
    field<&OffloadState::sw_uro>("sw_uro"),
    field<&OffloadState::hw_uro>("hw_uro"),
    field<&OffloadState::ind_evt>("ind_evt"),
    field<&OffloadState::ifidx>("ifidx"),
    field<&OffloadState::if_mixed>("if_mixed", When::set),
    field<&OffloadState::ever_chg>("ever_chg", When::set),
    field<&OffloadState::ever_undec>("ever_undec", When::set),
    field<&OffloadState::t>("t"),
};

// The coalescing timings, written as a group once the tau stage has run.
constexpr Field<Coalescing> kCoalescingTau[] = {
    field<&Coalescing::tau_us>("tau_us"),
    field<&Coalescing::bunch_us>("bunch_us"),
    field<&Coalescing::batchgap_us>("batchgap_us"),
    field<&Coalescing::poll_us>("poll_us"),
    field<&Coalescing::k>("k"),
};

// One table serves both laws of a fingerprint, written under "pkt_law" and "byte_law", so a change
// here alters both objects.
constexpr Field<CounterLaw> kCounterLaw[] = {
    field<&CounterLaw::klass>("klass"),
    field<&CounterLaw::quantum_b>("quantum_b"),
    field<&CounterLaw::batch_pkts>("batch_pkts"),
    field<&CounterLaw::batch_period_us>("batch_period_us"),
    field<&CounterLaw::flush_us>("flush_us"),
    field<&CounterLaw::flush_lo_us>("flush_lo_us"),
    field<&CounterLaw::flush_hi_us>("flush_hi_us"),
    field<&CounterLaw::batchgap_us>("batchgap_us"),
    field<&CounterLaw::size_cv>("size_cv"),
    field<&CounterLaw::align_frac>("align_frac"),
    field<&CounterLaw::confidence>("confidence"),
};

// The NIC fingerprint after its version and its two laws.
constexpr Field<NicFp> kNicFpTail[] = {
    field<&NicFp::finest_counter>("finest_counter"),
    field<&NicFp::onset_res_us>("onset_res_us"),
    field<&NicFp::probe_payload>("probe_payload"),
    field<&NicFp::frame_wire>("frame_wire"),
    field<&NicFp::frag_unit_b>("frag_unit_b"),
    field<&NicFp::n_trials>("n_trials"),
    field<&NicFp::t>("t"),
    field<&NicFp::law_source>("law_source", When::set),
};

// The group is written once call_cost_us or cadence_min_us is positive; cadence_mod_us alone does
// not bring it into the file.
constexpr Field<PollCal> kPollCal[] = {
    field<&PollCal::call_cost_us>("call_cost_us"),
    field<&PollCal::cadence_min_us>("cadence_min_us"),
    field<&PollCal::cadence_mod_us>("cadence_mod_us"),
    field<&PollCal::t>("t"),
};

// Written only when t is positive, so a refusal needs a time to be remembered.
constexpr Field<RfKneeRefused> kRfKneeRefused[] = {
    field<&RfKneeRefused::t>("t"),
    field<&RfKneeRefused::why>("why"),
};
// Written only when b is positive, whatever t holds.
constexpr Field<RfKneeSpent> kRfKneeSpent[] = {
    field<&RfKneeSpent::t>("t"),
    field<&RfKneeSpent::b>("b"),
};

// The seat's delay-probe baseline spread, written as a group once it has a time.
constexpr Field<SeatRecord> kSeatBaseSpread[] = {
    field<&SeatRecord::dp_base_med>("dp_base_med"),
    field<&SeatRecord::dp_base_mad>("dp_base_mad"),
    field<&SeatRecord::dp_base_t>("dp_base_t"),
};

// The evidence a stored value (a committed rate, a high-water mark) went out
// with: "ev" {"carried", "sent", "shared"} and, beside others, "counted".
template <typename Stored>
W stored_ev_to_json(const Stored& v) {
  W ev = W::object();
  ev["carried"] = num(v.carried_bps);
  ev["sent"] = num(v.sent_bps);
  ev["shared"] = v.shared;
  // Left out at zero; the reader's default of 0 then restores the same value.
  if (v.counted_bps > 0) ev["counted"] = num(v.counted_bps);
  return ev;
}

// A record without "ev" was written before stored values carried it: not stamped.
template <typename Stored>
void stored_ev_from_json(const R& parent, std::string_view key, Stored& v) {
  // Cleared first so that a missing record or a missing "ev" leaves the value marked as not
  // stamped, whatever the type's default is.
  v.stamped = false;
  const R* self = json_object_member(parent, key);
  const R* ev = self != nullptr ? json_object_member(*self, "ev") : nullptr;
  if (ev == nullptr) return;
  v.stamped = true;
  v.carried_bps = json_double_or(*ev, "carried", 0.0);
  v.sent_bps = json_double_or(*ev, "sent", 0.0);
  v.shared = json_bool_or(*ev, "shared", false);
  v.counted_bps = json_double_or(*ev, "counted", 0.0);
  // A hand-edited or foreign number is no evidence.
  if (!(v.carried_bps >= 0) || !std::isfinite(v.carried_bps)) v.carried_bps = 0;
  // Written as !(x >= 0) so that NaN fails along with negative numbers; infinity needs the
  // separate test.
  if (!(v.sent_bps >= 0) || !std::isfinite(v.sent_bps)) v.sent_bps = 0;
  // A counted figure has meaning only beside others, so it is dropped when shared is false:
  // {"shared": false, "counted": 900} reads as 0.
  if (!(v.counted_bps >= 0) || !std::isfinite(v.counted_bps) || !v.shared) v.counted_bps = 0;
}

}  // namespace

// ---- Band ----

W band_to_json(const Band& band) { return W::array({num(band.lo), num(band.hi)}); }

// The edges are read one by one, so [null, 5] keeps the default lo and sets hi to 5. An array with
// fewer than two elements gives the default band.
Band band_from_json(const R& parent, std::string_view key) {
  Band b;
  const R* m = json_member(parent, key);
  if (m == nullptr || !m->is_array() || m->size() < 2) return b;
  if ((*m)[0].is_number()) b.lo = (*m)[0].get<double>();
  if ((*m)[1].is_number()) b.hi = (*m)[1].get<double>();
  return b;
}

// ---- seat sub-objects ----

W CommittedRate::to_json(const CommittedRate& v) {
  W o = fields_to_json(v, kCommittedRate);
  // The evidence is written only for a stamped, positive rate. A missing "ev" therefore reads back
  // as not stamped, and the flag needs no key of its own.
  if (v.stamped && v.bps > 0) o["ev"] = stored_ev_to_json(v);
  return o;
}
CommittedRate CommittedRate::from_json(const R& parent, std::string_view key) {
  CommittedRate c = fields_from_json(parent, key, kCommittedRate);
  // Takes the parent and key again because the evidence sits inside the same sub-object, beside
  // the keys that the table reads.
  stored_ev_from_json(parent, key, c);
  return c;
}

W HighWater::to_json(const HighWater& v) {
  W o = fields_to_json(v, kHighWater);
  if (v.stamped && v.bps > 0) o["ev"] = stored_ev_to_json(v);
  return o;
}
HighWater HighWater::from_json(const R& parent, std::string_view key) {
  HighWater m = fields_from_json(parent, key, kHighWater);
  stored_ev_from_json(parent, key, m);
  return m;
}

// The tables are private to this file, so code elsewhere converts these records through functions
// like this one.
W burst_pass_to_json(const BurstPass& v) { return fields_to_json(v, kBurstPass); }
BurstPass burst_pass_from_json(const R& parent, std::string_view key) {
  return fields_from_json(parent, key, kBurstPass);
}

W DemoteRun::to_json(const DemoteRun& v) { return fields_to_json(v, kDemoteRun); }
DemoteRun DemoteRun::from_json(const R& parent, std::string_view key) {
  const DemoteRun v = fields_from_json(parent, key, kDemoteRun);
  // An incomplete run is returned as an empty one, so the caller does not continue counting from
  // times or a maximum without a matching count.
  return v.n > 0 && v.max_bps > 0 ? v : DemoteRun{};
}

W WanRate::to_json(const WanRate& v) { return fields_to_json(v, kWanRate); }
WanRate WanRate::from_json(const R& parent, std::string_view key) { return fields_from_json(parent, key, kWanRate); }

W RxPeak::to_json(const RxPeak& v) { return fields_to_json(v, kRxPeak); }
RxPeak RxPeak::from_json(const R& parent, std::string_view key) { return fields_from_json(parent, key, kRxPeak); }

W buffer_depth_to_json(const BufferDepth& v) { return fields_to_json(v, kBufferDepth); }
BufferDepth buffer_depth_from_json(const R& parent, std::string_view key) {
  return fields_from_json(parent, key, kBufferDepth);
}

// ---- line sub-objects ----

W RateLimit::to_json(const RateLimit& v) {
  W o = W::object();
  o["works"] = v.works;
  o["max_k"] = integer(v.max_k);
  // Train lengths become decimal keys, which read_samples parses back: the pair (8, 5) is stored
  // as "8": 5.
  W samples = W::object();
  // A later sample with the same k replaces the earlier value in its place.
  for (const auto& [k, n] : v.samples) samples[std::to_string(k)] = integer(n);
  o["samples"] = std::move(samples);
  return o;
}

RateLimit RateLimit::from_json(const R& value) {
  RateLimit v;
  if (!value.is_object()) return v;
  v.works = json_bool_or(value, "works", false);
  v.max_k = json_int_or(value, "max_k", 0);
  // Kept in file order here; line_entry_from_json sorts the line's own samples afterwards, those
  // inside path facts stay unsorted.
  v.samples = read_samples(value);
  return v;
}

W path_facts_to_json(const std::vector<PathFact>& facts) {
  W a = W::array();
  for (const PathFact& f : facts) {
    // Invalid facts are left out on writing and again on reading, so a fact that has become
    // invalid disappears from the file at the next save.
    if (!f.valid()) continue;
    W o = W::object();
    o["route"] = fields_to_json(f, kRoute);
    o["ttl"] = integer(f.ttl);
    o["ratelimit"] = RateLimit::to_json(f.ratelimit);
    // This is the time of the fact; the route object has a "t" of its own, filled from route_t.
    o["t"] = num(f.t);
    a.push_back(std::move(o));
  }
  return a;
}

std::vector<PathFact> path_facts_from_json(const R& entry, std::string_view key) {
  std::vector<PathFact> out;
  const R* m = json_member(entry, key);
  if (m == nullptr || !m->is_array()) return out;
  for (const R& e : *m) {
    // One bad element does not cost the rest of the list.
    if (!e.is_object()) continue;
    PathFact f;
    // Without a route object the route members keep their defaults, and valid() below decides
    // whether the fact is still of use.
    if (const R* route = json_object_member(e, "route")) read_fields(*route, f, kRoute);
    f.ttl = json_int_or(e, "ttl", 0);
    f.t = json_double_or(e, "t", 0);
    if (const R* rl = json_object_member(e, "ratelimit")) f.ratelimit = RateLimit::from_json(*rl);
    if (f.valid()) out.push_back(std::move(f));
  }
  return out;
}

W RouterFifo::to_json(const RouterFifo& v) { return fields_to_json(v, kRouterFifo); }
RouterFifo RouterFifo::from_json(const R& parent, std::string_view key) {
  return fields_from_json(parent, key, kRouterFifo);
}

W TxCbs::to_json(const TxCbs& v) { return fields_to_json(v, kTxCbs); }
TxCbs TxCbs::from_json(const R& parent, std::string_view key) { return fields_from_json(parent, key, kTxCbs); }

// ---- NIC sub-objects ----

W OffloadFeature::to_json(const OffloadFeature& v) {
  // per_family picks the key names: en4 goes out as "en4" with it and as "en" without it. Writing
  // with one setting and reading with the other would lose the states.
  return v.per_family ? fields_to_json(v, kOffloadPerFamily) : fields_to_json(v, kOffloadSingle);
}

OffloadFeature OffloadFeature::from_json(const R& offloads, std::string_view key, bool per_family) {
  OffloadFeature v;
  // The JSON does not say which form it has, so the caller must pass it. It is set even when the
  // object is missing, so a later write picks the right table.
  v.per_family = per_family;
  if (const R* o = json_object_member(offloads, key)) {
    if (per_family) {
      read_fields(*o, v, kOffloadPerFamily);
    } else {
      read_fields(*o, v, kOffloadSingle);
    }
  }
  return v;
}

W UdpEvt::to_json(const UdpEvt& v) { return fields_to_json(v, kUdpEvt); }

// Looks only at the status texts; a time alone does not make the group present, and
// offloads_to_json would then have nothing but "t" to write.
bool NicOffloads::present(const NicOffloads& v) {
  return !v.rsc.st.empty() || !v.lso.st.empty() || !v.uso.st.empty() || !v.uro.st.empty() ||
         !v.udp_evt.decl.empty() || !v.udp_cap.st.empty() || !v.glob.st.empty();
}

W offloads_to_json(const NicOffloads& v) {
  W o = W::object();
  o["t"] = num(v.t);
  // These conditions match those in present(). A new feature has to be added to both and to
  // offloads_from_json, or it is lost between runs.
  if (!v.rsc.st.empty()) o["rsc"] = OffloadFeature::to_json(v.rsc);
  if (!v.lso.st.empty()) o["lso"] = OffloadFeature::to_json(v.lso);
  if (!v.uso.st.empty()) o["uso"] = OffloadFeature::to_json(v.uso);
  if (!v.uro.st.empty()) o["uro"] = OffloadFeature::to_json(v.uro);
  if (!v.udp_evt.decl.empty()) o["udp_evt"] = UdpEvt::to_json(v.udp_evt);
  if (!v.udp_cap.st.empty()) o["udp_cap"] = fields_to_json(v.udp_cap, kUdpCap);
  if (!v.glob.st.empty()) o["glob"] = fields_to_json(v.glob, kGlobOffload);
  return o;
}

namespace {

NicOffloads offloads_from_json(const R& o) {
  NicOffloads v;
  v.t = json_double_or(o, "t", 0);
  v.rsc = OffloadFeature::from_json(o, "rsc", true);
  v.lso = OffloadFeature::from_json(o, "lso", true);
  v.uso = OffloadFeature::from_json(o, "uso", true);
  // The one feature read in the single form; its "en", "op" and "fr" land in the family-4 members.
  v.uro = OffloadFeature::from_json(o, "uro", false);
  v.udp_evt = fields_from_json(o, "udp_evt", kUdpEvt);
  v.udp_cap = fields_from_json(o, "udp_cap", kUdpCap);
  v.glob = fields_from_json(o, "glob", kGlobOffload);
  return v;
}

// A sub-object of "coalescing" read into its member when it is an object.
template <class T, std::size_t N>
void read_sub(const R& coalescing, std::string_view key, T& record, const Field<T> (&fields)[N]) {
  // A missing or non-object member leaves the record as it was, here the defaults of a fresh
  // NicRecord.
  if (const R* o = json_object_member(coalescing, key)) read_fields(*o, record, fields);
}

}  // namespace

W rsc_basis_to_json(const RscBasis& v) { return fields_to_json(v, kRscBasis); }
W rsc_nbl_to_json(const RscNbl& v) { return fields_to_json(v, kRscNbl); }
W udp_offload_to_json(const UdpOffload& v) { return fields_to_json(v, kUdpOffload); }
W basis_cert_to_json(const BasisCert& v) { return fields_to_json(v, kBasisCert); }
W offload_state_to_json(const OffloadState& v) { return fields_to_json(v, kOffloadState); }

// Decides whether "coalescing" is written at all. A new sub-record must be listed here as well as
// in nic_entry_to_json, or it is dropped whenever it is the only content.
bool Coalescing::present() const {
  return tau_measured || NicOffloads::present(offloads) || !rsc_basis.verdict.empty() ||
         !rsc_nbl.verdict.empty() || UdpOffload::present(udp_offload) ||
         BasisCert::present(basis_cert) || OffloadState::present(offload_state);
}

W nic_law_to_json(const NicLaw& v) { return fields_to_json(v, kCounterLaw); }
NicLaw nic_law_from_json(const R& parent, std::string_view key) { return fields_from_json(parent, key, kCounterLaw); }

// ---- seat facts ----

void seat_facts_to_json(W& entry, const SeatFacts& f) {
  // Adds to an entry the caller has begun, so these keys follow the ones already there and lie
  // flat beside them instead of in a sub-object.
  entry["minrtt_ms"] = num(f.minrtt_ms);
  // Both lists share one form, [[value, t], ...], which json_pair_list reads back. The pointers
  // avoid copying the lists.
  for (const auto& [key, list] : {std::pair{"ballpark", &f.ballpark}, std::pair{"line_est", &f.line_est}}) {
    W a = W::array();
    for (const auto& [value, t] : *list) a.push_back(W::array({num(value), num(t)}));
    entry[key] = std::move(a);
  }
  entry["regime"] = f.regime;
  entry["rx_hwm"] = HighWater::to_json(f.rx_hwm);
  entry["tx_hwm"] = HighWater::to_json(f.tx_hwm);
  // From here on, keys are written only when their record holds something; on reading, a missing
  // key gives a default record.
  if (f.burst_pass.bps > 0) entry["burst_pass"] = burst_pass_to_json(f.burst_pass);
  if (f.rx_peak.is_set()) entry["rx_peak"] = RxPeak::to_json(f.rx_peak);
  if (!f.bg_verdict_t.empty()) {
    // The writer keeps insertion order, so sorting by name makes the file independent of the order
    // in which the container yields its entries.
    std::vector<std::pair<std::string, double>> sorted(f.bg_verdict_t.begin(), f.bg_verdict_t.end());
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    W o = W::object();
    for (const auto& [name, t] : sorted) o[name] = num(t);
    entry["bg_verdict_t"] = std::move(o);
  }
  if (f.rf_knee_refused.t > 0) entry["rf_knee_refused"] = fields_to_json(f.rf_knee_refused, kRfKneeRefused);
  if (f.rf_knee_spent.b > 0) entry["rf_knee_spent"] = fields_to_json(f.rf_knee_spent, kRfKneeSpent);
}

void seat_facts_from_json(const R& entry, SeatFacts& f) {
  f.minrtt_ms = json_double_or(entry, "minrtt_ms", 0);
  f.ballpark = json_pair_list(entry, "ballpark");
  f.line_est = json_pair_list(entry, "line_est");
  f.regime = json_string_or(entry, "regime", "");
  f.rx_hwm = HighWater::from_json(entry, "rx_hwm");
  f.tx_hwm = HighWater::from_json(entry, "tx_hwm");
  f.burst_pass = burst_pass_from_json(entry, "burst_pass");
  f.rx_peak = RxPeak::from_json(entry, "rx_peak");
  // The other members are assigned outright, but this one is filled entry by entry, so old entries
  // of a reused f have to go first.
  f.bg_verdict_t.clear();
  if (const R* m = json_object_member(entry, "bg_verdict_t")) {
    for (auto it = m->begin(); it != m->end(); ++it) {
      // A time that is not a number, such as the null written for NaN, drops that name only.
      if (it.value().is_number()) f.bg_verdict_t[it.key()] = it.value().get<double>();
    }
  }
  f.rf_knee_refused = fields_from_json(entry, "rf_knee_refused", kRfKneeRefused);
  f.rf_knee_spent = fields_from_json(entry, "rf_knee_spent", kRfKneeSpent);
}

// ---- entries ----

W nic_entry_to_json(const NicRecord& nic) {
  W o = W::object();
  const Coalescing& c = nic.coalescing;
  if (c.present()) {
    W co = W::object();
    // The timings lie directly in "coalescing", not in an object of their own, and the presence of
    // tau_us there is what marks them as measured.
    if (c.tau_measured) write_fields(co, c, kCoalescingTau);
    if (NicOffloads::present(c.offloads)) co["offloads"] = offloads_to_json(c.offloads);
    if (!c.rsc_basis.verdict.empty()) co["rsc_basis"] = rsc_basis_to_json(c.rsc_basis);
    if (!c.rsc_nbl.verdict.empty()) co["rsc_nbl"] = rsc_nbl_to_json(c.rsc_nbl);
    if (UdpOffload::present(c.udp_offload)) co["udp_offload"] = udp_offload_to_json(c.udp_offload);
    if (BasisCert::present(c.basis_cert)) co["basis_cert"] = basis_cert_to_json(c.basis_cert);
    if (OffloadState::present(c.offload_state)) {
      co["offload_state"] = offload_state_to_json(c.offload_state);
    }
    o["coalescing"] = std::move(co);
  }
  // A fingerprint without a law is not stored, even if its other members are filled.
  if (nic_fp_has_law(nic.nic_fp)) {
    const NicFp& fp = nic.nic_fp;
    W f = W::object();
    // Version and laws are written by hand ahead of the table, since the laws are nested objects
    // and the file order puts them first.
    f["version"] = integer(fp.version);
    f["pkt_law"] = nic_law_to_json(fp.pkt_law);
    f["byte_law"] = nic_law_to_json(fp.byte_law);
    write_fields(f, fp, kNicFpTail);
    o["nic_fp"] = std::move(f);
  }
  const PollCal& p = nic.poll_cal;
  if (p.call_cost_us > 0 || p.cadence_min_us > 0) o["poll_cal"] = fields_to_json(p, kPollCal);
  return o;
}

NicRecord nic_entry_from_json(const R& value) {
  NicRecord nic;
  if (!value.is_object()) return nic;
  if (const R* co = json_object_member(value, "coalescing")) {
    Coalescing& c = nic.coalescing;
    // Only the presence of the key counts, not its type: a tau_us stored as null still reads as
    // measured. The flag has no key of its own.
    c.tau_measured = co->contains("tau_us");
    read_fields(*co, c, kCoalescingTau);
    if (const R* o = json_object_member(*co, "offloads")) c.offloads = offloads_from_json(*o);
    read_sub(*co, "rsc_basis", c.rsc_basis, kRscBasis);
    read_sub(*co, "rsc_nbl", c.rsc_nbl, kRscNbl);
    read_sub(*co, "udp_offload", c.udp_offload, kUdpOffload);
    read_sub(*co, "basis_cert", c.basis_cert, kBasisCert);
    read_sub(*co, "offload_state", c.offload_state, kOffloadState);
  }
  if (const R* f = json_object_member(value, "nic_fp")) {
    NicFp& fp = nic.nic_fp;
    fp.version = json_int_or(*f, "version", 0);  // a stored fingerprint without a version has none
    fp.pkt_law = nic_law_from_json(*f, "pkt_law");
    fp.byte_law = nic_law_from_json(*f, "byte_law");
    read_fields(*f, fp, kNicFpTail);
  }
  // Missing calibration leaves the defaults; nic_entry_to_json then leaves the key out again
  // unless a new calibration fills it.
  if (const R* p = json_object_member(value, "poll_cal")) read_fields(*p, nic.poll_cal, kPollCal);
  return nic;
}

bool StoredLadder::usable(const std::string& at_hop, double now_s, double max_age_s) const {
  // Refuses a ladder from another hop, one with a time later than now, and one past its age. With
  // t = 1000 and max_age_s = 600 it is usable from 1000 up to and including 1600.
  return is_set() && !hop.empty() && hop == at_hop && now_s >= t && now_s - t <= max_age_s;
}

W StoredLadder::to_json(const StoredLadder& v) {
  W o = W::object();
  o["t"] = num(v.t);
  o["hop"] = v.hop;
  W rungs = W::array();
  // A rung is three numbers in fixed order without names, so the order here and in from_json must
  // stay the same.
  for (const auto& r : v.rungs) rungs.push_back(W::array({num(r[0]), num(r[1]), num(r[2])}));
  o["rungs"] = std::move(rungs);
  return o;
}

StoredLadder StoredLadder::from_json(const R& parent, std::string_view key) {
  StoredLadder v;
  const R* o = json_object_member(parent, key);
  if (o == nullptr) return v;
  v.t = json_double_or(*o, "t", 0);
  v.hop = json_string_or(*o, "hop", "");
  if (const R* rungs = json_member(*o, "rungs"); rungs != nullptr && rungs->is_array()) {
    for (const R& e : *rungs) {
      // A rung with a missing or non-numeric part is skipped whole instead of being filled with
      // zeros; the remaining rungs keep their order.
      if (!e.is_array() || e.size() < 3 || !e[0].is_number() || !e[1].is_number() || !e[2].is_number()) continue;
      v.rungs.push_back({e[0].get<double>(), e[1].get<double>(), e[2].get<double>()});
    }
  }
  return v;
}

LineRecord line_entry_from_json(const R& value) {
  LineRecord line;
  if (!value.is_object()) return line;
  line.ttl = json_int_or(value, "ttl", 0);
  line.dp_base_min = json_double_or(value, "dp_base_min", 0);
  line.rx_committed = CommittedRate::from_json(value, "rx_committed");
  line.tx_committed = CommittedRate::from_json(value, "tx_committed");
  // The line is passed as its SeatFacts base, the same part that select and sync_seat copy between
  // line and seat.
  seat_facts_from_json(value, line);
  line.router_fifo = RouterFifo::from_json(value, "router_fifo");
  line.path_facts = path_facts_from_json(value, "path_facts");
  line.tx_cbs = TxCbs::from_json(value, "tx_cbs");
  if (const R* rl = json_object_member(value, "ratelimit")) {
    line.ratelimit = RateLimit::from_json(*rl);
    // Puts the samples in numeric order of k, as they arrive in text order: "10", "2" becomes 2,
    // 10. Keys such as "8" and "08" both give 8; both pairs stay, ordered by their value.
    std::sort(line.ratelimit.samples.begin(), line.ratelimit.samples.end());
  }
  line.wan_rx = WanRate::from_json(value, "wan_rx");
  line.wan_tx = WanRate::from_json(value, "wan_tx");
  line.rx_ladder = StoredLadder::from_json(value, "rx_ladder");
  line.rf_second_t = json_double_or(value, "rf_second_t", 0);
  return line;
}

W seat_entry_to_json(const SeatRecord& s) {
  W o = W::object();
  o["rx_committed"] = CommittedRate::to_json(s.rx_committed);
  o["tx_committed"] = CommittedRate::to_json(s.tx_committed);
  o["dp_base_min"] = num(s.dp_base_min);
  // The spread is written flat into the entry and only once it has a time, which is also the test
  // merge_legacy_seat uses to move the three values together.
  if (s.dp_base_t > 0) write_fields(o, s, kSeatBaseSpread);
  seat_facts_to_json(o, s);
  // An empty medium is left out and reads back as empty, which medium_conflict treats as matching
  // anything.
  if (!s.medium.empty()) o["medium"] = s.medium;
  if (!s.buffer_depth.method.empty()) o["buffer_depth"] = buffer_depth_to_json(s.buffer_depth);
  // The test is on n alone, while reading also wants a positive max_bps, so a run without a rate
  // does not survive a reload.
  if (s.rx_demote_run.n > 0) o["rx_demote_run"] = DemoteRun::to_json(s.rx_demote_run);
  if (s.tx_demote_run.n > 0) o["tx_demote_run"] = DemoteRun::to_json(s.tx_demote_run);
  if (s.evidence.any()) o["evidence"] = evidence_to_json(s.evidence);
  return o;
}

SeatRecord seat_entry_from_json(const R& value) {
  SeatRecord s;
  if (!value.is_object()) return s;
  s.rx_committed = CommittedRate::from_json(value, "rx_committed");
  s.tx_committed = CommittedRate::from_json(value, "tx_committed");
  s.dp_base_min = json_double_or(value, "dp_base_min", 0);
  // Reads from the entry itself because these keys are not nested; when absent, dp_base_t leaves
  // the group out of the next write too.
  read_fields(value, s, kSeatBaseSpread);
  s.medium = json_string_or(value, "medium", "");
  s.buffer_depth = buffer_depth_from_json(value, "buffer_depth");
  s.rx_demote_run = DemoteRun::from_json(value, "rx_demote_run");
  s.tx_demote_run = DemoteRun::from_json(value, "tx_demote_run");
  // Any type of member is handed on, not just an object, so evidence_from_json has to cope with an
  // unexpected shape itself.
  if (const R* e = json_member(value, "evidence")) s.evidence = evidence_from_json(*e);
  seat_facts_from_json(value, s);
  return s;
}

}  // namespace lineest

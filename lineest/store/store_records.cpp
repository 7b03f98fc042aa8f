// JSON forms of the line store's records (linespeed_fp.json, schema 4).
#include "lineest/store/store_records.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace lineest {
namespace {

using W = StoreWriteJson;
using R = StoreReadJson;

// Every number that is not an integer key is written as a JSON floating number
// (a whole value keeps its fraction: 250.0), NaN and infinities as null.
W num(double v) { return W(v); }
W integer(std::int32_t v) { return W(static_cast<std::int64_t>(v)); }

// Numeric elements of an array member, in order; anything else is skipped.
std::vector<double> number_list(const R& parent, std::string_view key) {
  std::vector<double> out;
  const R* m = json_member(parent, key);
  if (m == nullptr || !m->is_array()) return out;
  for (const R& e : *m) {
    if (e.is_number()) out.push_back(e.get<double>());
  }
  return out;
}

W number_array(const std::vector<double>& values) {
  W a = W::array();
  for (double v : values) a.push_back(num(v));
  return a;
}

// "samples": keys are train lengths as decimal text, parsed like strtol (leading
// blanks, a sign, digits; trailing text ignored); keys without digits or outside
// the 32-bit range are skipped, as are values that are not numbers.
std::vector<std::pair<std::int32_t, std::int32_t>> read_samples(const R& ratelimit) {
  std::vector<std::pair<std::int32_t, std::int32_t>> out;
  const R* s = json_object_member(ratelimit, "samples");
  if (s == nullptr) return out;
  for (auto it = s->begin(); it != s->end(); ++it) {
    if (!it.value().is_number()) continue;
    const std::int32_t n = json_int_or(*s, it.key(), 0);
    const std::string& key = it.key();
    errno = 0;
    char* end = nullptr;
    const long long k = std::strtoll(key.c_str(), &end, 10);
    if (end == key.c_str() || errno == ERANGE) continue;
    if (k < std::numeric_limits<std::int32_t>::min() ||
        k > std::numeric_limits<std::int32_t>::max()) {
      continue;
    }
    out.emplace_back(static_cast<std::int32_t>(k), n);
  }
  return out;
}

void put_if_known(W& obj, const char* key, std::int32_t v) {
  if (v != -1) obj[key] = integer(v);
}

void put_opt(W& obj, const char* key, const std::optional<std::int32_t>& v) {
  if (v) obj[key] = integer(*v);
}

}  // namespace

// ---- Band ----

W band_to_json(const Band& band) { return W::array({num(band.lo), num(band.hi)}); }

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
  W o = W::object();
  o["bps"] = num(v.bps);
  o["t"] = num(v.t);
  o["tier"] = integer(v.tier);
  return o;
}

CommittedRate CommittedRate::from_json(const R& parent, std::string_view key) {
  CommittedRate v;
  const R* o = json_object_member(parent, key);
  if (o == nullptr) return v;
  v.bps = json_double_or(*o, "bps", 0);
  v.t = json_double_or(*o, "t", 0);
  v.tier = json_int_or(*o, "tier", 0);
  return v;
}

W HighWater::to_json(const HighWater& v) {
  W o = W::object();
  o["bps"] = num(v.bps);
  o["t"] = num(v.t);
  return o;
}

HighWater HighWater::from_json(const R& parent, std::string_view key) {
  HighWater v;
  const R* o = json_object_member(parent, key);
  if (o == nullptr) return v;
  v.bps = json_double_or(*o, "bps", 0);
  v.t = json_double_or(*o, "t", 0);
  return v;
}

W burst_pass_to_json(const BurstPass& v) {
  W o = W::object();
  o["bps"] = num(v.bps);
  o["lo_bps"] = num(v.lo_bps);
  o["hi_bps"] = num(v.hi_bps);
  o["probe_bytes"] = num(v.probe_bytes);
  o["t"] = num(v.t);
  o["hist"] = number_array(v.hist);
  o["nic_bps"] = num(v.nic_bps);
  o["slope_bps"] = num(v.slope_bps);
  o["ratio"] = num(v.ratio);
  o["verdict"] = v.verdict;
  o["knee_b"] = num(v.knee_b);
  o["peak_bps"] = num(v.peak_bps);
  o["cir_bps"] = num(v.cir_bps);
  return o;
}

BurstPass burst_pass_from_json(const R& parent, std::string_view key) {
  BurstPass v;
  const R* o = json_object_member(parent, key);
  if (o == nullptr) return v;
  v.bps = json_double_or(*o, "bps", 0);
  v.lo_bps = json_double_or(*o, "lo_bps", 0);
  v.hi_bps = json_double_or(*o, "hi_bps", 0);
  v.probe_bytes = json_double_or(*o, "probe_bytes", 0);
  v.t = json_double_or(*o, "t", 0);
  v.hist = number_list(*o, "hist");
  v.nic_bps = json_double_or(*o, "nic_bps", 0);
  v.slope_bps = json_double_or(*o, "slope_bps", 0);
  v.ratio = json_double_or(*o, "ratio", 0);
  v.verdict = json_string_or(*o, "verdict", "");
  v.knee_b = json_double_or(*o, "knee_b", 0);
  v.peak_bps = json_double_or(*o, "peak_bps", 0);
  v.cir_bps = json_double_or(*o, "cir_bps", 0);
  return v;
}

W DemoteRun::to_json(const DemoteRun& v) {
  W o = W::object();
  o["n"] = integer(v.n);
  o["t_first"] = num(v.t_first);
  o["t_last"] = num(v.t_last);
  o["max_bps"] = num(v.max_bps);
  return o;
}

DemoteRun DemoteRun::from_json(const R& parent, std::string_view key) {
  DemoteRun v;
  const R* o = json_object_member(parent, key);
  if (o == nullptr) return v;
  v.n = json_int_or(*o, "n", 0);
  v.t_first = json_double_or(*o, "t_first", 0);
  v.t_last = json_double_or(*o, "t_last", 0);
  v.max_bps = json_double_or(*o, "max_bps", 0);
  if (!(v.n > 0 && v.max_bps > 0)) v = DemoteRun{};
  return v;
}

W WanRate::to_json(const WanRate& v) {
  W o = W::object();
  o["bps"] = num(v.bps);
  o["seat"] = v.seat;
  o["medium"] = v.medium;
  o["clean"] = v.clean;
  o["t"] = num(v.t);
  return o;
}

WanRate WanRate::from_json(const R& parent, std::string_view key) {
  WanRate v;
  const R* o = json_object_member(parent, key);
  if (o == nullptr) return v;
  v.bps = json_double_or(*o, "bps", 0);
  v.seat = json_string_or(*o, "seat", "");
  v.medium = json_string_or(*o, "medium", "");
  v.clean = json_bool_or(*o, "clean", false);
  v.t = json_double_or(*o, "t", 0);
  return v;
}

W RxPeak::to_json(const RxPeak& v) {
  W o = W::object();
  o["bps"] = num(v.bps);
  o["hist"] = number_array(v.hist);
  o["t"] = num(v.t);
  o["method"] = v.method;
  o["fit_peak_bps"] = num(v.fit_peak_bps);
  o["fit_cir_bps"] = num(v.fit_cir_bps);
  o["knee_b"] = band_to_json(v.knee_b);
  o["fit_pairs"] = integer(v.fit_pairs);
  o["fit_t"] = num(v.fit_t);
  return o;
}

RxPeak RxPeak::from_json(const R& parent, std::string_view key) {
  RxPeak v;
  const R* o = json_object_member(parent, key);
  if (o == nullptr) return v;
  v.bps = json_double_or(*o, "bps", 0);
  v.hist = number_list(*o, "hist");
  v.t = json_double_or(*o, "t", 0);
  v.method = json_string_or(*o, "method", "");
  v.fit_peak_bps = json_double_or(*o, "fit_peak_bps", 0);
  v.fit_cir_bps = json_double_or(*o, "fit_cir_bps", 0);
  v.knee_b = band_from_json(*o, "knee_b");
  v.fit_pairs = json_int_or(*o, "fit_pairs", 0);
  v.fit_t = json_double_or(*o, "fit_t", 0);
  return v;
}

W buffer_depth_to_json(const BufferDepth& v) {
  W o = W::object();
  o["bytes"] = num(v.bytes);
  o["ms_at_line"] = num(v.ms_at_line);
  o["method"] = v.method;
  o["band"] = band_to_json(v.band);
  o["ref_bps"] = num(v.ref_bps);
  o["n_episodes"] = integer(v.n_episodes);
  o["n_scans"] = integer(v.n_scans);
  o["worst_excursion_ms"] = num(v.worst_excursion_ms);
  o["t"] = num(v.t);
  return o;
}

BufferDepth buffer_depth_from_json(const R& parent, std::string_view key) {
  BufferDepth v;
  const R* o = json_object_member(parent, key);
  if (o == nullptr) return v;
  v.bytes = json_double_or(*o, "bytes", 0);
  v.ms_at_line = json_double_or(*o, "ms_at_line", 0);
  v.method = json_string_or(*o, "method", "");
  v.band = band_from_json(*o, "band");
  v.ref_bps = json_double_or(*o, "ref_bps", 0);
  v.t = json_double_or(*o, "t", 0);
  v.n_episodes = json_int_or(*o, "n_episodes", 0);
  v.n_scans = json_int_or(*o, "n_scans", 0);
  v.worst_excursion_ms = json_double_or(*o, "worst_excursion_ms", 0);
  return v;
}

// ---- line sub-objects ----

W RateLimit::to_json(const RateLimit& v) {
  W o = W::object();
  o["works"] = v.works;
  o["max_k"] = integer(v.max_k);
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
  v.samples = read_samples(value);
  return v;
}

W path_facts_to_json(const std::vector<PathFact>& facts) {
  W a = W::array();
  for (const PathFact& f : facts) {
    if (!f.valid()) continue;
    W route = W::object();
    route["nic"] = f.nic;
    route["gateway_ip"] = f.gateway_ip;
    route["direction"] = f.direction;
    route["hop_ip"] = f.hop_ip;
    route["hop_ttl"] = integer(f.hop_ttl);
    route["t"] = num(f.route_t);
    W o = W::object();
    o["route"] = std::move(route);
    o["ttl"] = integer(f.ttl);
    o["ratelimit"] = RateLimit::to_json(f.ratelimit);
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
    if (!e.is_object()) continue;
    PathFact f;
    if (const R* route = json_object_member(e, "route")) {
      f.nic = json_string_or(*route, "nic", "");
      f.gateway_ip = json_string_or(*route, "gateway_ip", "");
      f.direction = json_string_or(*route, "direction", "");
      f.hop_ip = json_string_or(*route, "hop_ip", "");
      f.hop_ttl = json_int_or(*route, "hop_ttl", 0);
      f.route_t = json_double_or(*route, "t", 0);
    }
    f.ttl = json_int_or(e, "ttl", 0);
    f.t = json_double_or(e, "t", 0);
    if (const R* rl = json_object_member(e, "ratelimit")) f.ratelimit = RateLimit::from_json(*rl);
    if (f.valid()) out.push_back(std::move(f));
  }
  return out;
}

W RouterFifo::to_json(const RouterFifo& v) {
  W o = W::object();
  o["q_bytes"] = num(v.q_bytes);
  o["q_delay_ms"] = num(v.q_delay_ms);
  o["method"] = v.method;
  o["band"] = band_to_json(v.band);
  o["t"] = num(v.t);
  o["seat"] = v.seat;
  o["medium"] = v.medium;
  if (v.c_bps > 0) o["c_bps"] = num(v.c_bps);
  if (!v.c_src.empty()) o["c_src"] = v.c_src;
  return o;
}

RouterFifo RouterFifo::from_json(const R& parent, std::string_view key) {
  RouterFifo v;
  const R* o = json_object_member(parent, key);
  if (o == nullptr) return v;
  v.q_bytes = json_double_or(*o, "q_bytes", 0);
  v.q_delay_ms = json_double_or(*o, "q_delay_ms", 0);
  v.method = json_string_or(*o, "method", "");
  v.band = band_from_json(*o, "band");
  v.t = json_double_or(*o, "t", 0);
  v.seat = json_string_or(*o, "seat", "");
  v.medium = json_string_or(*o, "medium", "");
  v.c_bps = json_double_or(*o, "c_bps", 0);
  v.c_src = json_string_or(*o, "c_src", "");
  return v;
}

W TxCbs::to_json(const TxCbs& v) {
  W o = W::object();
  o["cbs_bytes"] = num(v.cbs_bytes);
  o["method"] = v.method;
  o["band"] = band_to_json(v.band);
  o["drain_bps"] = num(v.drain_bps);
  o["t"] = num(v.t);
  o["peak_bps"] = num(v.peak_bps);
  o["peak_method"] = v.peak_method;
  o["peak_t"] = num(v.peak_t);
  o["regime"] = v.regime;
  o["seat"] = v.seat;
  o["medium"] = v.medium;
  return o;
}

TxCbs TxCbs::from_json(const R& parent, std::string_view key) {
  TxCbs v;
  const R* o = json_object_member(parent, key);
  if (o == nullptr) return v;
  v.cbs_bytes = json_double_or(*o, "cbs_bytes", 0);
  v.method = json_string_or(*o, "method", "");
  v.band = band_from_json(*o, "band");
  v.drain_bps = json_double_or(*o, "drain_bps", 0);
  v.t = json_double_or(*o, "t", 0);
  v.peak_bps = json_double_or(*o, "peak_bps", 0);
  v.peak_method = json_string_or(*o, "peak_method", "");
  v.peak_t = json_double_or(*o, "peak_t", 0);
  v.regime = json_string_or(*o, "regime", "");
  v.seat = json_string_or(*o, "seat", "");
  v.medium = json_string_or(*o, "medium", "");
  return v;
}

// ---- NIC sub-objects ----

W OffloadFeature::to_json(const OffloadFeature& v) {
  W o = W::object();
  o["st"] = v.st;
  if (v.per_family) {
    put_if_known(o, "en4", v.en4);
    put_if_known(o, "en6", v.en6);
    put_if_known(o, "op4", v.op4);
    put_if_known(o, "op6", v.op6);
    put_if_known(o, "fr4", v.fr4);
    put_if_known(o, "fr6", v.fr6);
  } else {
    put_if_known(o, "en", v.en4);
    put_if_known(o, "op", v.op4);
    put_if_known(o, "fr", v.fr4);
  }
  return o;
}

OffloadFeature OffloadFeature::from_json(const R& offloads, std::string_view key,
                                         bool per_family) {
  OffloadFeature v;
  v.per_family = per_family;
  const R* o = json_object_member(offloads, key);
  if (o == nullptr) return v;
  v.st = json_string_or(*o, "st", "");
  if (per_family) {
    v.en4 = json_int_or(*o, "en4", -1);
    v.en6 = json_int_or(*o, "en6", -1);
    v.op4 = json_int_or(*o, "op4", -1);
    v.op6 = json_int_or(*o, "op6", -1);
    v.fr4 = json_int_or(*o, "fr4", -1);
    v.fr6 = json_int_or(*o, "fr6", -1);
  } else {
    v.en4 = json_int_or(*o, "en", -1);
    v.op4 = json_int_or(*o, "op", -1);
    v.fr4 = json_int_or(*o, "fr", -1);
  }
  return v;
}

W UdpEvt::to_json(const UdpEvt& v) {
  W o = W::object();
  o["decl"] = v.decl;
  if (v.lvl > 0) o["lvl"] = integer(v.lvl);
  o["t"] = num(v.t);
  return o;
}

bool NicOffloads::present(const NicOffloads& v) {
  return !v.rsc.st.empty() || !v.lso.st.empty() || !v.uso.st.empty() || !v.uro.st.empty() ||
         !v.udp_evt.decl.empty() || !v.udp_cap.st.empty() || !v.glob.st.empty();
}

W offloads_to_json(const NicOffloads& v) {
  W o = W::object();
  o["t"] = num(v.t);
  if (!v.rsc.st.empty()) o["rsc"] = OffloadFeature::to_json(v.rsc);
  if (!v.lso.st.empty()) o["lso"] = OffloadFeature::to_json(v.lso);
  if (!v.uso.st.empty()) o["uso"] = OffloadFeature::to_json(v.uso);
  if (!v.uro.st.empty()) o["uro"] = OffloadFeature::to_json(v.uro);
  if (!v.udp_evt.decl.empty()) o["udp_evt"] = UdpEvt::to_json(v.udp_evt);
  if (!v.udp_cap.st.empty()) {
    W c = W::object();
    c["st"] = v.udp_cap.st;
    put_if_known(c, "uro_sup", v.udp_cap.uro_sup);
    put_if_known(c, "uso_max4", v.udp_cap.uso_max4);
    put_if_known(c, "uso_max6", v.udp_cap.uso_max6);
    put_if_known(c, "uso_seg4", v.udp_cap.uso_seg4);
    o["udp_cap"] = std::move(c);
  }
  if (!v.glob.st.empty()) {
    W g = W::object();
    g["st"] = v.glob.st;
    put_if_known(g, "rsc", v.glob.rsc);
    put_if_known(g, "task", v.glob.task);
    put_if_known(g, "pcf", v.glob.pcf);
    o["glob"] = std::move(g);
  }
  return o;
}

namespace {

NicOffloads offloads_from_json(const R& o) {
  NicOffloads v;
  v.t = json_double_or(o, "t", 0);
  v.rsc = OffloadFeature::from_json(o, "rsc", true);
  v.lso = OffloadFeature::from_json(o, "lso", true);
  v.uso = OffloadFeature::from_json(o, "uso", true);
  v.uro = OffloadFeature::from_json(o, "uro", false);
  if (const R* e = json_object_member(o, "udp_evt")) {
    v.udp_evt.decl = json_string_or(*e, "decl", "");
    v.udp_evt.lvl = json_int_or(*e, "lvl", 0);
    v.udp_evt.t = json_double_or(*e, "t", 0);
  }
  if (const R* c = json_object_member(o, "udp_cap")) {
    v.udp_cap.st = json_string_or(*c, "st", "");
    v.udp_cap.uro_sup = json_int_or(*c, "uro_sup", -1);
    v.udp_cap.uso_max4 = json_int_or(*c, "uso_max4", -1);
    v.udp_cap.uso_max6 = json_int_or(*c, "uso_max6", -1);
    v.udp_cap.uso_seg4 = json_int_or(*c, "uso_seg4", -1);
  }
  if (const R* g = json_object_member(o, "glob")) {
    v.glob.st = json_string_or(*g, "st", "");
    v.glob.rsc = json_int_or(*g, "rsc", -1);
    v.glob.task = json_int_or(*g, "task", -1);
    v.glob.pcf = json_int_or(*g, "pcf", -1);
  }
  return v;
}

RscBasis rsc_basis_from_json(const R& o) {
  RscBasis v;
  v.verdict = json_string_or(o, "verdict", "");
  v.reason = json_string_or(o, "reason", "");
  v.k = json_double_or(o, "k", 0);
  v.m = json_double_or(o, "m", 0);
  v.dpkts = json_double_or(o, "dpkts", 0);
  v.doct = json_double_or(o, "doct", 0);
  v.n1601 = json_double_or(o, "n1601", 0);
  v.s1601 = json_double_or(o, "s1601", 0);
  v.n1602 = json_double_or(o, "n1602", 0);
  v.s1602 = json_double_or(o, "s1602", 0);
  v.bb = json_double_or(o, "bb", 0);
  v.span_s = json_double_or(o, "span_s", 0);
  v.t = json_double_or(o, "t", 0);
  return v;
}

RscNbl rsc_nbl_from_json(const R& o) {
  RscNbl v;
  v.verdict = json_string_or(o, "verdict", "");
  v.reason = json_string_or(o, "reason", "");
  v.kc = json_double_or(o, "kc", 0);
  v.dpkts = json_double_or(o, "dpkts", 0);
  v.doct = json_double_or(o, "doct", 0);
  v.n1227 = json_double_or(o, "n1227", 0);
  v.c1227 = json_double_or(o, "c1227", 0);
  v.exc = json_double_or(o, "exc", 0);
  v.ge2 = json_double_or(o, "ge2", 0);
  v.span_s = json_double_or(o, "span_s", 0);
  v.t = json_double_or(o, "t", 0);
  return v;
}

UdpOffload udp_offload_from_json(const R& o) {
  UdpOffload v;
  v.rx = json_string_or(o, "rx", "");
  v.rx_lvl = json_int_or(o, "rx_lvl", 0);
  v.tx = json_string_or(o, "tx", "");
  v.tx_lvl = json_int_or(o, "tx_lvl", 0);
  v.ran = json_bool_or(o, "ran", false);
  v.lost = json_bool_or(o, "lost", false);
  v.span_s = json_double_or(o, "span_s", 0);
  v.dpkts = json_double_or(o, "dpkts", 0);
  v.doct = json_double_or(o, "doct", 0);
  v.n1515 = json_double_or(o, "n1515", 0);
  v.uro_seg = json_double_or(o, "uro_seg", 0);
  v.uro_exc = json_double_or(o, "uro_exc", 0);
  v.uro_ge2 = json_double_or(o, "uro_ge2", 0);
  v.uro_b = json_double_or(o, "uro_b", 0);
  v.n1482 = json_double_or(o, "n1482", 0);
  v.uso_msg = json_double_or(o, "uso_msg", 0);
  v.uso_hw = json_double_or(o, "uso_hw", 0);
  v.uso_sw = json_double_or(o, "uso_sw", 0);
  v.uso_dg = json_double_or(o, "uso_dg", 0);
  v.uso_split = json_double_or(o, "uso_split", 0);
  v.t = json_double_or(o, "t", 0);
  return v;
}

BasisCert basis_cert_from_json(const R& o) {
  BasisCert v;
  v.rx = json_bool_or(o, "rx", false);
  v.tx = json_bool_or(o, "tx", false);
  v.bpp_rx = json_double_or(o, "bpp_rx", 0);
  v.bpp_tx = json_double_or(o, "bpp_tx", 0);
  v.ub = json_double_or(o, "ub", 0);
  v.t = json_double_or(o, "t", 0);
  return v;
}

std::uint64_t count_or_zero(const R& o, std::string_view key) {
  return saturate_u64(json_double_or(o, key, 0));
}

OffloadState offload_state_from_json(const R& o) {
  OffloadState v;
  v.core = json_string_or(o, "core", "");
  v.core_lvl = json_int_or(o, "core_lvl", 0);
  v.iface = json_string_or(o, "iface", "");
  v.iface_lvl = json_int_or(o, "iface_lvl", 0);
  v.modern = json_string_or(o, "modern", "");
  v.modern_lvl = json_int_or(o, "modern_lvl", 0);
  v.kw = json_bool_or(o, "kw", false);
  v.n1226 = count_or_zero(o, "n1226");
  v.n1514 = count_or_zero(o, "n1514");
  v.n1516 = count_or_zero(o, "n1516");
  v.n1613 = count_or_zero(o, "n1613");
  v.n1614 = count_or_zero(o, "n1614");
  v.n1627 = count_or_zero(o, "n1627");
  v.n1628 = count_or_zero(o, "n1628");
  v.undec = count_or_zero(o, "undec");
  v.rsc_dis = json_opt_int(o, "rsc_dis");
  v.uro_dis = json_opt_int(o, "uro_dis");
  v.uso_dis = json_opt_int(o, "uso_dis");
  v.sw_rsc4 = json_opt_int(o, "sw_rsc4");
  v.hw_rsc4 = json_opt_int(o, "hw_rsc4");
  v.sw_rsc6 = json_opt_int(o, "sw_rsc6");
  v.hw_rsc6 = json_opt_int(o, "hw_rsc6");
  v.sw_uro = json_opt_int(o, "sw_uro");
  v.hw_uro = json_opt_int(o, "hw_uro");
  v.ind_evt = json_opt_int(o, "ind_evt");
  v.ifidx = json_opt_int(o, "ifidx");
  v.if_mixed = json_bool_or(o, "if_mixed", false);
  v.ever_chg = json_bool_or(o, "ever_chg", false);
  v.ever_undec = json_bool_or(o, "ever_undec", false);
  v.t = json_double_or(o, "t", 0);
  return v;
}

}  // namespace

W rsc_basis_to_json(const RscBasis& v) {
  W o = W::object();
  o["verdict"] = v.verdict;
  if (!v.reason.empty()) o["reason"] = v.reason;
  o["k"] = num(v.k);
  o["m"] = num(v.m);
  o["dpkts"] = num(v.dpkts);
  o["doct"] = num(v.doct);
  o["n1601"] = num(v.n1601);
  o["s1601"] = num(v.s1601);
  o["n1602"] = num(v.n1602);
  o["s1602"] = num(v.s1602);
  o["bb"] = num(v.bb);
  o["span_s"] = num(v.span_s);
  o["t"] = num(v.t);
  return o;
}

W rsc_nbl_to_json(const RscNbl& v) {
  W o = W::object();
  o["verdict"] = v.verdict;
  if (!v.reason.empty()) o["reason"] = v.reason;
  o["kc"] = num(v.kc);
  o["dpkts"] = num(v.dpkts);
  o["doct"] = num(v.doct);
  o["n1227"] = num(v.n1227);
  o["c1227"] = num(v.c1227);
  o["exc"] = num(v.exc);
  o["ge2"] = num(v.ge2);
  o["span_s"] = num(v.span_s);
  o["t"] = num(v.t);
  return o;
}

W udp_offload_to_json(const UdpOffload& v) {
  W o = W::object();
  o["rx"] = v.rx;
  if (v.rx_lvl > 0) o["rx_lvl"] = integer(v.rx_lvl);
  o["tx"] = v.tx;
  if (v.tx_lvl > 0) o["tx_lvl"] = integer(v.tx_lvl);
  o["ran"] = v.ran;
  if (v.lost) o["lost"] = true;
  o["span_s"] = num(v.span_s);
  o["dpkts"] = num(v.dpkts);
  o["doct"] = num(v.doct);
  o["n1515"] = num(v.n1515);
  o["uro_seg"] = num(v.uro_seg);
  o["uro_exc"] = num(v.uro_exc);
  o["uro_ge2"] = num(v.uro_ge2);
  o["uro_b"] = num(v.uro_b);
  o["n1482"] = num(v.n1482);
  o["uso_msg"] = num(v.uso_msg);
  o["uso_hw"] = num(v.uso_hw);
  o["uso_sw"] = num(v.uso_sw);
  o["uso_dg"] = num(v.uso_dg);
  o["uso_split"] = num(v.uso_split);
  o["t"] = num(v.t);
  return o;
}

W basis_cert_to_json(const BasisCert& v) {
  W o = W::object();
  o["rx"] = v.rx;
  o["tx"] = v.tx;
  if (v.bpp_rx > 0) o["bpp_rx"] = num(v.bpp_rx);
  if (v.bpp_tx > 0) o["bpp_tx"] = num(v.bpp_tx);
  o["ub"] = num(v.ub);
  o["t"] = num(v.t);
  return o;
}

W offload_state_to_json(const OffloadState& v) {
  W o = W::object();
  o["core"] = v.core;
  if (v.core_lvl > 0) o["core_lvl"] = integer(v.core_lvl);
  o["iface"] = v.iface;
  if (v.iface_lvl > 0) o["iface_lvl"] = integer(v.iface_lvl);
  o["modern"] = v.modern;
  if (v.modern_lvl > 0) o["modern_lvl"] = integer(v.modern_lvl);
  o["kw"] = v.kw;
  o["n1226"] = v.n1226;
  o["n1514"] = v.n1514;
  o["n1516"] = v.n1516;
  o["n1613"] = v.n1613;
  o["n1614"] = v.n1614;
  o["n1627"] = v.n1627;
  o["n1628"] = v.n1628;
  o["undec"] = v.undec;
  put_opt(o, "rsc_dis", v.rsc_dis);
  put_opt(o, "uro_dis", v.uro_dis);
  put_opt(o, "uso_dis", v.uso_dis);
  put_opt(o, "sw_rsc4", v.sw_rsc4);
  put_opt(o, "hw_rsc4", v.hw_rsc4);
  put_opt(o, "sw_rsc6", v.sw_rsc6);
  put_opt(o, "hw_rsc6", v.hw_rsc6);
  put_opt(o, "sw_uro", v.sw_uro);
  put_opt(o, "hw_uro", v.hw_uro);
  put_opt(o, "ind_evt", v.ind_evt);
  put_opt(o, "ifidx", v.ifidx);
  if (v.if_mixed) o["if_mixed"] = true;
  if (v.ever_chg) o["ever_chg"] = true;
  if (v.ever_undec) o["ever_undec"] = true;
  o["t"] = num(v.t);
  return o;
}

bool Coalescing::present() const {
  return tau_measured || NicOffloads::present(offloads) || !rsc_basis.verdict.empty() ||
         !rsc_nbl.verdict.empty() || UdpOffload::present(udp_offload) ||
         BasisCert::present(basis_cert) || OffloadState::present(offload_state);
}

W CounterLaw::to_json(const CounterLaw& v) {
  W o = W::object();
  o["klass"] = v.klass;
  o["quantum_b"] = num(v.quantum_b);
  o["batch_pkts"] = num(v.batch_pkts);
  o["batch_period_us"] = num(v.batch_period_us);
  o["flush_us"] = num(v.flush_us);
  o["flush_lo_us"] = num(v.flush_lo_us);
  o["flush_hi_us"] = num(v.flush_hi_us);
  o["batchgap_us"] = num(v.batchgap_us);
  o["size_cv"] = num(v.size_cv);
  o["align_frac"] = num(v.align_frac);
  o["confidence"] = num(v.confidence);
  return o;
}

CounterLaw CounterLaw::from_json(const R& parent, std::string_view key) {
  CounterLaw v;
  const R* o = json_object_member(parent, key);
  if (o == nullptr) return v;
  v.klass = json_string_or(*o, "klass", "");
  v.quantum_b = json_double_or(*o, "quantum_b", 0);
  v.batch_pkts = json_double_or(*o, "batch_pkts", 0);
  v.batch_period_us = json_double_or(*o, "batch_period_us", 0);
  v.flush_us = json_double_or(*o, "flush_us", 0);
  v.flush_lo_us = json_double_or(*o, "flush_lo_us", 0);
  v.flush_hi_us = json_double_or(*o, "flush_hi_us", 0);
  v.batchgap_us = json_double_or(*o, "batchgap_us", 0);
  v.size_cv = json_double_or(*o, "size_cv", 0);
  v.align_frac = json_double_or(*o, "align_frac", 0);
  v.confidence = json_double_or(*o, "confidence", 0);
  return v;
}

bool is_known_law_name(const std::string& klass) {
  return klass == "per_packet" || klass == "timer_batched" || klass == "byte_quantized";
}

bool nic_fp_has_law(const NicFp& fp) {
  return fp.version > 1 && (is_known_law_name(fp.pkt_law.klass) || is_known_law_name(fp.byte_law.klass));
}

// ---- seat facts ----

void seat_facts_to_json(W& entry, const SeatFacts& f) {
  entry["minrtt_ms"] = num(f.minrtt_ms);
  for (const auto& [key, list] : {std::pair{"ballpark", &f.ballpark}, std::pair{"line_est", &f.line_est}}) {
    W a = W::array();
    for (const auto& [value, t] : *list) a.push_back(W::array({num(value), num(t)}));
    entry[key] = std::move(a);
  }
  entry["regime"] = f.regime;
  entry["rx_hwm"] = HighWater::to_json(f.rx_hwm);
  entry["tx_hwm"] = HighWater::to_json(f.tx_hwm);
  if (f.burst_pass.bps > 0) entry["burst_pass"] = burst_pass_to_json(f.burst_pass);
  if (f.rx_peak.is_set()) entry["rx_peak"] = RxPeak::to_json(f.rx_peak);
  if (!f.bg_verdict_t.empty()) {
    std::vector<std::pair<std::string, double>> sorted(f.bg_verdict_t.begin(), f.bg_verdict_t.end());
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    W o = W::object();
    for (const auto& [name, t] : sorted) o[name] = num(t);
    entry["bg_verdict_t"] = std::move(o);
  }
  if (f.rf_knee_refused.t > 0) {
    W o = W::object();
    o["t"] = num(f.rf_knee_refused.t);
    o["why"] = f.rf_knee_refused.why;
    entry["rf_knee_refused"] = std::move(o);
  }
  if (f.rf_knee_spent.b > 0) {
    W o = W::object();
    o["t"] = num(f.rf_knee_spent.t);
    o["b"] = num(f.rf_knee_spent.b);
    entry["rf_knee_spent"] = std::move(o);
  }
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
  f.bg_verdict_t.clear();
  if (const R* m = json_object_member(entry, "bg_verdict_t")) {
    for (auto it = m->begin(); it != m->end(); ++it) {
      if (it.value().is_number()) f.bg_verdict_t[it.key()] = it.value().get<double>();
    }
  }
  f.rf_knee_refused = RfKneeRefused{};
  if (const R* m = json_object_member(entry, "rf_knee_refused")) {
    f.rf_knee_refused.t = json_double_or(*m, "t", 0);
    f.rf_knee_refused.why = json_string_or(*m, "why", "");
  }
  f.rf_knee_spent = RfKneeSpent{};
  if (const R* m = json_object_member(entry, "rf_knee_spent")) {
    f.rf_knee_spent.t = json_double_or(*m, "t", 0);
    f.rf_knee_spent.b = json_double_or(*m, "b", 0);
  }
}

// ---- entries ----

W nic_entry_to_json(const NicRecord& nic) {
  W o = W::object();
  const Coalescing& c = nic.coalescing;
  if (c.present()) {
    W co = W::object();
    if (c.tau_measured) {
      co["tau_us"] = num(c.tau_us);
      co["bunch_us"] = num(c.bunch_us);
      co["batchgap_us"] = num(c.batchgap_us);
      co["poll_us"] = num(c.poll_us);
      co["k"] = integer(c.k);
    }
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
  if (nic_fp_has_law(nic.nic_fp)) {
    const NicFp& fp = nic.nic_fp;
    W f = W::object();
    f["version"] = integer(fp.version);
    f["pkt_law"] = CounterLaw::to_json(fp.pkt_law);
    f["byte_law"] = CounterLaw::to_json(fp.byte_law);
    f["finest_counter"] = fp.finest_counter;
    f["onset_res_us"] = num(fp.onset_res_us);
    f["probe_payload"] = num(fp.probe_payload);
    f["frame_wire"] = num(fp.frame_wire);
    f["frag_unit_b"] = num(fp.frag_unit_b);
    f["n_trials"] = integer(fp.n_trials);
    f["t"] = num(fp.t);
    if (!fp.law_source.empty()) f["law_source"] = fp.law_source;
    o["nic_fp"] = std::move(f);
  }
  const PollCal& p = nic.poll_cal;
  if (p.call_cost_us > 0 || p.cadence_min_us > 0) {
    W pc = W::object();
    pc["call_cost_us"] = num(p.call_cost_us);
    pc["cadence_min_us"] = num(p.cadence_min_us);
    pc["cadence_mod_us"] = num(p.cadence_mod_us);
    pc["t"] = num(p.t);
    o["poll_cal"] = std::move(pc);
  }
  return o;
}

NicRecord nic_entry_from_json(const R& value) {
  NicRecord nic;
  if (!value.is_object()) return nic;
  if (const R* co = json_object_member(value, "coalescing")) {
    Coalescing& c = nic.coalescing;
    c.tau_measured = co->contains("tau_us");
    c.tau_us = json_double_or(*co, "tau_us", kStoreNaN);
    c.bunch_us = json_double_or(*co, "bunch_us", kStoreNaN);
    c.batchgap_us = json_double_or(*co, "batchgap_us", kStoreNaN);
    c.poll_us = json_double_or(*co, "poll_us", kStoreNaN);
    c.k = json_int_or(*co, "k", 0);
    if (const R* o = json_object_member(*co, "offloads")) c.offloads = offloads_from_json(*o);
    if (const R* o = json_object_member(*co, "rsc_basis")) c.rsc_basis = rsc_basis_from_json(*o);
    if (const R* o = json_object_member(*co, "rsc_nbl")) c.rsc_nbl = rsc_nbl_from_json(*o);
    if (const R* o = json_object_member(*co, "udp_offload")) c.udp_offload = udp_offload_from_json(*o);
    if (const R* o = json_object_member(*co, "basis_cert")) c.basis_cert = basis_cert_from_json(*o);
    if (const R* o = json_object_member(*co, "offload_state")) {
      c.offload_state = offload_state_from_json(*o);
    }
  }
  if (const R* f = json_object_member(value, "nic_fp")) {
    NicFp& fp = nic.nic_fp;
    fp.version = json_int_or(*f, "version", 0);
    fp.pkt_law = CounterLaw::from_json(*f, "pkt_law");
    fp.byte_law = CounterLaw::from_json(*f, "byte_law");
    fp.finest_counter = json_string_or(*f, "finest_counter", "");
    fp.onset_res_us = json_double_or(*f, "onset_res_us", 0);
    fp.probe_payload = json_double_or(*f, "probe_payload", 0);
    fp.frame_wire = json_double_or(*f, "frame_wire", 0);
    fp.frag_unit_b = json_double_or(*f, "frag_unit_b", 0);
    fp.n_trials = json_int_or(*f, "n_trials", 0);
    fp.t = json_double_or(*f, "t", 0);
    fp.law_source = json_string_or(*f, "law_source", "");
  }
  if (const R* p = json_object_member(value, "poll_cal")) {
    nic.poll_cal.call_cost_us = json_double_or(*p, "call_cost_us", 0);
    nic.poll_cal.cadence_min_us = json_double_or(*p, "cadence_min_us", 0);
    nic.poll_cal.cadence_mod_us = json_double_or(*p, "cadence_mod_us", 0);
    nic.poll_cal.t = json_double_or(*p, "t", 0);
  }
  return nic;
}

LineRecord line_entry_from_json(const R& value) {
  LineRecord line;
  if (!value.is_object()) return line;
  line.ttl = json_int_or(value, "ttl", 0);
  line.dp_base_min = json_double_or(value, "dp_base_min", 0);
  line.rx_committed = CommittedRate::from_json(value, "rx_committed");
  line.tx_committed = CommittedRate::from_json(value, "tx_committed");
  seat_facts_from_json(value, line);
  line.router_fifo = RouterFifo::from_json(value, "router_fifo");
  line.path_facts = path_facts_from_json(value, "path_facts");
  line.tx_cbs = TxCbs::from_json(value, "tx_cbs");
  if (const R* rl = json_object_member(value, "ratelimit")) {
    line.ratelimit = RateLimit::from_json(*rl);
    std::sort(line.ratelimit.samples.begin(), line.ratelimit.samples.end());
  }
  line.wan_rx = WanRate::from_json(value, "wan_rx");
  line.wan_tx = WanRate::from_json(value, "wan_tx");
  return line;
}

W seat_entry_to_json(const SeatRecord& s) {
  W o = W::object();
  o["rx_committed"] = CommittedRate::to_json(s.rx_committed);
  o["tx_committed"] = CommittedRate::to_json(s.tx_committed);
  o["dp_base_min"] = num(s.dp_base_min);
  if (s.dp_base_t > 0) {
    o["dp_base_med"] = num(s.dp_base_med);
    o["dp_base_mad"] = num(s.dp_base_mad);
    o["dp_base_t"] = num(s.dp_base_t);
  }
  seat_facts_to_json(o, s);
  if (!s.medium.empty()) o["medium"] = s.medium;
  if (!s.buffer_depth.method.empty()) o["buffer_depth"] = buffer_depth_to_json(s.buffer_depth);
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
  s.dp_base_med = json_double_or(value, "dp_base_med", 0);
  s.dp_base_mad = json_double_or(value, "dp_base_mad", 0);
  s.dp_base_t = json_double_or(value, "dp_base_t", 0);
  s.medium = json_string_or(value, "medium", "");
  s.buffer_depth = buffer_depth_from_json(value, "buffer_depth");
  s.rx_demote_run = DemoteRun::from_json(value, "rx_demote_run");
  s.tx_demote_run = DemoteRun::from_json(value, "tx_demote_run");
  if (const R* e = json_member(value, "evidence")) s.evidence = evidence_from_json(*e);
  seat_facts_from_json(value, s);
  return s;
}

}  // namespace lineest

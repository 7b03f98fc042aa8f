/*
 * Maps a network device's feature bits onto a NicOffloads record and turns such a record into one
 * line of text. query_nic_offload_wmi does the reading (event probe, features, GSO maximum) and
 * passes the results to nic_offloads_from_features, which touches no device and works on its
 * arguments alone. The word functions then each render one part of the record, and
 * nic_offload_line joins them. Two conventions hold throughout: a negative number means not known,
 * and an empty status word means that the part was never filled, printed as "-".
 */
#include "lineest/netenv/nic_offloads.h"

#include <algorithm>

#include "lineest/base/units.h"

namespace lineest {
namespace {

// Must stay below 0 and 1: either() takes the larger value, so a known bit beats a missing one.
constexpr int kAbsent = -1;

// -1 when the feature is not in the device's set, else 0 or 1.
int bit(const os::NicFeatureMap& f, std::string_view name, bool os::NicFeature::*field) {
  const auto it = f.find(name);
  return it == f.end() ? kAbsent : (it->second.*field ? 1 : 0);
}

// Either of two features (-1 only when both are missing).
int either(const os::NicFeatureMap& f, std::string_view a, std::string_view b, bool os::NicFeature::*field) {
  // Off and missing give 0, off and on give 1, and two missing features give -1.
  return std::max(bit(f, a, field), bit(f, b, field));
}

NicOffloadRow unavailable_row(bool per_ip) {
  NicOffloadRow r;
  r.st = "unavail";
  r.per_family = per_ip;
  return r;
}

// The v6 values are stored only for a per-family row; otherwise the record keeps its defaults
// there.
NicOffloadRow row_of(int en4, int op4, int en6, int op6, bool per_ip) {
  NicOffloadRow r;
  r.st = "ok";
  r.per_family = per_ip;
  r.en4 = en4;
  r.op4 = op4;
  if (per_ip) {
    r.en6 = en6;
    r.op6 = op6;
  }
  return r;
}

std::string setting_word(int v) { return v < 0 ? "?" : v == 0 ? "off" : "on"; }

}  // namespace

NicOffloads nic_offloads_from_features(const std::optional<os::NicFeatureMap>& features,
                                       std::optional<std::uint32_t> gso_max_bytes, int answer, int level,
                                       double now_s) {
  NicOffloads o;
  // A declared event with a negative level is stored with level 0, which udp_evt_word prints as
  // "yes(L?)".
  if (answer == 1) o.udp_evt = {"yes", std::max(level, 0), now_s};
  else if (answer == 0) o.udp_evt = {"no", 0, now_s};
  else o.udp_evt = {"unknown", 0, now_s};
  o.t = now_s;
  // The event answer and the time are set above this check, so a failed feature read still carries
  // them.
  if (!features) {
    o.rsc = unavailable_row(true);
    o.lso = unavailable_row(true);
    o.uso = unavailable_row(true);
    o.uro = unavailable_row(false);
    o.glob.st = "unavail";
    return o;
  }
  const os::NicFeatureMap& f = *features;
  using F = os::NicFeature;
  // Requested and active are combined separately over the two features, and the same pair then
  // serves both IP versions.
  const int gro_req = either(f, "rx-gro", "rx-lro", &F::requested);
  const int gro_act = either(f, "rx-gro", "rx-lro", &F::active);
  o.rsc = row_of(gro_req, gro_act, gro_req, gro_act, true);
  o.lso = row_of(bit(f, "tx-tcp-segmentation", &F::requested), bit(f, "tx-tcp-segmentation", &F::active),
                 bit(f, "tx-tcp6-segmentation", &F::requested), bit(f, "tx-tcp6-segmentation", &F::active), true);
  const int uso_req = bit(f, "tx-udp-segmentation", &F::requested);
  const int uso_act = bit(f, "tx-udp-segmentation", &F::active);
  o.uso = row_of(uso_req, uso_act, uso_req, uso_act, true);
  o.uro = row_of(bit(f, "rx-udp-gro-forwarding", &F::requested), bit(f, "rx-udp-gro-forwarding", &F::active),
                 kAbsent, kAbsent, false);
  o.udp_cap.st = "ok";
  o.udp_cap.uro_sup = bit(f, "rx-udp-gro-forwarding", &F::available);
  const int uso_can = bit(f, "tx-udp-segmentation", &F::available);
  // A maximum of 0 states that the device cannot segment UDP. When the feature is missing, or the
  // GSO maximum was not read, the fields keep their defaults, so "cannot" and "not known" stay
  // apart.
  if (uso_can == 0) {
    o.udp_cap.uso_max4 = o.udp_cap.uso_max6 = 0;
  } else if (uso_can > 0 && gso_max_bytes) {
    o.udp_cap.uso_max4 = o.udp_cap.uso_max6 = static_cast<std::int32_t>(*gso_max_bytes);
  }
  o.glob.st = "ok";
  // Reads rx-gro alone, unlike the rsc row: with LRO on and GRO off the row says on and this says
  // 0.
  o.glob.rsc = bit(f, "rx-gro", &F::active);
  o.glob.task = bit(f, "tx-generic-segmentation", &F::active);
  return o;
}

NicOffloads query_nic_offload_wmi(int ifindex, double now_s, const UdpEventProbe& probe) {
  int level = 0;
  // An empty probe gives -1, which is neither 1 nor 0 and so ends as "unknown".
  const int answer = probe ? probe(&level) : kAbsent;
  auto features = os::read_nic_features(ifindex);
  std::optional<os::NicFeatureMap> map;
  // The map stays empty after a failed read; that is how the failure reaches the mapping.
  if (features.ok()) map = std::move(features.value);
  return nic_offloads_from_features(map, os::read_gso_max_size(ifindex), answer, level, now_s);
}

// The requested state is tested first, so a feature switched off is never called inoperative. An
// unknown operational state (-1) counts as on. Enabled 1 with operational 0 gives "inop", or
// "inop(fr3)" with reason 3.
std::string offload_enable_word(int enabled, int operational, int failure_reason) {
  if (enabled < 0) return "?";
  if (enabled == 0) return "off";
  if (operational != 0) return "on";
  return failure_reason >= 0 ? "inop(fr" + std::to_string(failure_reason) + ")" : "inop";
}

std::string offload_row_word(const NicOffloadRow& r) {
  if (r.st.empty()) return "-";
  if (r.st == "no_row") return "none";
  if (r.st == "unavail") return "unavail";
  const std::string v4 = offload_enable_word(r.en4, r.op4, r.fr4);
  if (!r.per_family) return v4;
  const std::string v6 = offload_enable_word(r.en6, r.op6, r.fr6);
  // Equal words are printed once; v4 on with v6 off gives "v4:on,v6:off".
  return v6 == v4 ? v4 : "v4:" + v4 + ",v6:" + v6;
}

std::string udp_evt_word(const UdpEvt& e) {
  if (e.decl.empty()) return "-";
  if (e.decl == "yes") return "yes(L" + (e.lvl > 0 ? std::to_string(e.lvl) : std::string("?")) + ")";
  return e.decl;
}

std::string udp_cap_word(const UdpCap& c) {
  if (c.st.empty()) return "-";
  if (c.st == "unavail") return "unavail";
  if (c.st == "no_row") return "none";
  std::string w = c.uro_sup < 0 ? "uro:?" : c.uro_sup > 0 ? "uro:sup" : "uro:nosup";
  // The larger family maximum is shown in whole KiB, so 65536 prints as "64k". With no positive
  // maximum, a known 0 in either family prints "/uso:0", and two negative values add nothing.
  const int largest = std::max(c.uso_max4, c.uso_max6);
  if (largest > 0) w += "/uso:" + std::to_string(largest / kBytesPerKiBInt) + "k";
  else if (c.uso_max4 == 0 || c.uso_max6 == 0) w += "/uso:0";
  return w;
}

std::string offload_global_word(const GlobOffload& g) {
  if (g.st.empty()) return "-";
  if (g.st == "unavail") return "unavail";
  return "rsc:" + setting_word(g.rsc) + ",task:" + setting_word(g.task) + ",pcf:" + setting_word(g.pcf);
}

std::string nic_offload_line(const NicOffloads& o) {
  if (o.rsc.st.empty() && o.lso.st.empty() && o.uso.st.empty() && o.uro.st.empty() && o.udp_cap.st.empty() &&
      o.glob.st.empty() && o.udp_evt.decl.empty())
    return {};
  return "nic offload: rsc=" + offload_row_word(o.rsc) + " lso=" + offload_row_word(o.lso) +
         " uso=" + offload_row_word(o.uso) + " uro=" + offload_row_word(o.uro) + " udpevt=" + udp_evt_word(o.udp_evt) +
         " udpcap=" + udp_cap_word(o.udp_cap) + " glob=" + offload_global_word(o.glob);
}

}  // namespace lineest

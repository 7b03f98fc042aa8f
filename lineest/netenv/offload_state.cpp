/*
 * Builds a snapshot of a link's offload state, merges it with a stored one and prints it as a
 * line. offload_state_from_sources fills the snapshot from the feature bits and the monitor's
 * counts, and merge_etw_offload_state fills its gaps from the stored state. A number without a
 * value means not known and prints as "-". When core, iface and modern are all empty there is no
 * snapshot: the merge returns the stored state and the line is empty.
 */
#include "lineest/netenv/offload_state.h"

namespace lineest {
namespace {

constexpr const char* kAvailable = "available";
constexpr const char* kCannot = "cannot";
constexpr const char* kUnknown = "unknown";

// A missing feature gives no value rather than 0, so the merge can tell "not reported" from "off".
std::optional<std::int32_t> active_bit(const os::NicFeatureMap& f, const char* name) {
  const auto it = f.find(name);
  if (it == f.end()) return std::nullopt;
  return it->second.active ? 1 : 0;
}

std::string source_word(const std::string& word, std::int32_t level) {
  if (word.empty()) return "-";
  return level > 0 ? word + "(L" + std::to_string(level) + ")" : word;
}

std::string optional_int_text(const std::optional<std::int32_t>& v) { return v ? std::to_string(*v) : "-"; }

// Word and level move together, so a level never ends up beside another source's word. "cannot"
// counts as a real answer and is kept.
void keep_known_word(std::string& word, std::int32_t& level, const std::string& stored_word, std::int32_t stored_level) {
  if (word == kUnknown && !stored_word.empty() && stored_word != kUnknown) {
    word = stored_word;
    level = stored_level;
  }
}

}  // namespace

OffloadState offload_state_from_sources(const OffloadSources& in, double now_s) {
  OffloadState s;
  const bool read = in.features.has_value();
  s.core = read ? kAvailable : kCannot;
  s.iface = read ? kAvailable : kCannot;
  s.modern = in.monitor_open ? kAvailable : kCannot;
  s.kw = in.monitor_open;
  s.n1516 = in.feature_reads;
  s.n1627 = in.change_notes;
  if (read) {
    const os::NicFeatureMap& f = *in.features;
    s.sw_rsc4 = s.sw_rsc6 = active_bit(f, "rx-gro");
    auto hw = active_bit(f, "rx-gro-hw");
    // LRO stands in when hardware GRO is missing or off. GRO off with LRO on gives 1; if LRO is
    // not reported, the GRO value stays, be it 0 or none.
    if (!hw || *hw == 0) {
      const auto lro = active_bit(f, "rx-lro");
      if (lro) hw = lro;
    }
    s.hw_rsc4 = s.hw_rsc6 = hw;
    s.sw_uro = active_bit(f, "rx-udp-gro-forwarding");
    s.ifidx = in.ifindex > 0 ? std::optional<std::int32_t>(in.ifindex) : std::nullopt;
  }
  s.ever_chg = in.change_notes != 0;
  s.t = now_s;
  return s;
}

OffloadState merge_etw_offload_state(const OffloadState& stored, const OffloadState& fresh) {
  if (fresh.core.empty() && fresh.iface.empty() && fresh.modern.empty()) return stored;
  // Starting from the fresh state means that whatever is not merged below, such as kw, t and the
  // two counts, is the fresh value.
  OffloadState m = fresh;
  keep_known_word(m.core, m.core_lvl, stored.core, stored.core_lvl);
  keep_known_word(m.iface, m.iface_lvl, stored.iface, stored.iface_lvl);
  keep_known_word(m.modern, m.modern_lvl, stored.modern, stored.modern_lvl);
  // A fresh 0 is a value and wins over a stored 1; the stored number is taken only where the fresh
  // one is empty.
  for (auto member : {&OffloadState::rsc_dis, &OffloadState::uro_dis, &OffloadState::uso_dis, &OffloadState::sw_rsc4,
                      &OffloadState::hw_rsc4, &OffloadState::sw_rsc6, &OffloadState::hw_rsc6, &OffloadState::sw_uro,
                      &OffloadState::hw_uro, &OffloadState::ind_evt, &OffloadState::ifidx}) {
    if (!(m.*member)) m.*member = stored.*member;
  }
  // These three flags stick: once set in the stored state, a merge cannot clear them.
  m.if_mixed = stored.if_mixed || fresh.if_mixed;
  m.ever_chg = stored.ever_chg || fresh.ever_chg;
  m.ever_undec = stored.ever_undec || fresh.ever_undec;
  return m;
}

std::string etw_offload_state_line(const OffloadState& s) {
  if (s.core.empty() && s.iface.empty() && s.modern.empty()) return {};
  std::string t = "etw offload state:";
  t += " core=" + source_word(s.core, s.core_lvl);
  t += " iface=" + source_word(s.iface, s.iface_lvl);
  t += " modern=" + source_word(s.modern, s.modern_lvl);
  t += std::string(" kw=") + (s.kw ? "on" : "off");
  t += " glob=rsc:" + optional_int_text(s.rsc_dis) + ",uro:" + optional_int_text(s.uro_dis) +
       ",uso:" + optional_int_text(s.uso_dis);
  t += " rsc4=sw:" + optional_int_text(s.sw_rsc4) + "/hw:" + optional_int_text(s.hw_rsc4);
  t += " rsc6=sw:" + optional_int_text(s.sw_rsc6) + "/hw:" + optional_int_text(s.hw_rsc6);
  t += " uro=sw:" + optional_int_text(s.sw_uro) + "/hw:" + optional_int_text(s.hw_uro);
  t += " ind=" + optional_int_text(s.ind_evt);
  t += std::string(" chg=") + (s.ever_chg ? "y" : "-");
  // Index 3 prints as "if=3", or as "if=mixed:3" once if_mixed is set.
  t += std::string(" if=") + (s.if_mixed ? "mixed:" : "") + optional_int_text(s.ifidx);
  t += std::string(" undec=") + (s.ever_undec ? "y" : "-");
  return t;
}

}  // namespace lineest

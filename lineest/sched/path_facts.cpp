/*
 * Keeps measured path facts per route and decides whether they can be reused. path_key_from_hops
 * builds the current route's key from a hop survey, find and upsert match it against the stored
 * records, and path_facts_decision explains the outcome as a trace line. Reuse needs both an
 * unchanged route and a recent enough measurement. The cache works directly on the caller's
 * vector, which must outlive it.
 */
#include "lineest/sched/path_facts.h"

#include <algorithm>
#include <cstdio>

namespace lineest {
namespace {

bool keyed(const PathFact& f) { return !f.hop_ip.empty() && f.hop_ttl > 0; }
// The time is required because eviction and newest() order the records by it.
bool storable(const PathFact& f) { return keyed(f) && f.ttl > 0 && f.t > 0; }

}  // namespace

bool same_path_key(const PathFact& a, const PathFact& b) {
  // Requiring both sides to be keyed keeps two empty keys from matching each other.
  return keyed(a) && keyed(b) && a.hop_ip == b.hop_ip && a.hop_ttl == b.hop_ttl && a.direction == b.direction &&
         a.gateway_ip == b.gateway_ip && a.nic == b.nic;
}

std::optional<PathFact> PathFactsCache::find(const PathFact& key) const {
  for (const auto& r : records_) {
    // Returns a copy, so a later upsert or eviction can't change what the caller holds.
    if (same_path_key(r, key)) return r;
  }
  return std::nullopt;
}

std::optional<PathFact> PathFactsCache::newest() const {
  const PathFact* best = nullptr;
  for (const auto& r : records_) {
    if (best == nullptr || r.t > best->t) best = &r;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

void PathFactsCache::upsert(const PathFact& record, std::size_t cap) {
  if (!storable(record)) return;
  for (auto& r : records_) {
    if (same_path_key(r, record)) {
      // The whole record is replaced in place, which keeps one record per route and leaves the
      // size unchanged.
      r = record;
      return;
    }
  }
  records_.push_back(record);
  // Loops because the list may already be more than one over the cap. The new record takes part
  // too, so it leaves at once if its time is the oldest.
  while (records_.size() > cap) {
    const auto oldest =
        std::min_element(records_.begin(), records_.end(), [](const PathFact& a, const PathFact& b) { return a.t < b.t; });
    records_.erase(oldest);
  }
}

PathFact path_key_from_hops(const std::vector<HopRecord>& hops, const std::string& direction, const std::string& nic,
                            const std::string& gateway, double route_time) {
  PathFact key;
  if (direction.empty() || hops.empty()) return key;
  const HopRecord* low = nullptr;
  for (const auto& h : hops) {
    if (h.direction != direction || h.ip.empty() || h.ttl <= 0) continue;
    // The lowest TTL wins whatever the order of the hops; for TTLs 5, 3 and 3 the first 3 is kept.
    if (low == nullptr || h.ttl < low->ttl) low = &h;
  }
  if (low == nullptr) return key;
  key.nic = nic;
  key.gateway_ip = gateway;
  key.direction = direction;
  key.hop_ip = low->ip;
  key.hop_ttl = low->ttl;
  key.route_t = route_time;
  return key;
}

bool path_facts_fresh(double now_s, double measured_s, bool has_record, double floor_s) {
  const double age = now_s - measured_s;
  // The floor itself is already too old: with 900 s, an age of 899 is fresh and 900 is not. A
  // negative age, from a clock set back, is never fresh.
  return has_record && measured_s > 0 && floor_s > 0 && age >= 0 && age < floor_s;
}

std::string path_facts_decision(const PathFact& cached, const PathFact& current, double now_s, double measured_s,
                                double floor_s) {
  char b[256];
  // Missing keys are reported before the comparison, which would otherwise show them as a changed
  // route.
  if (!keyed(cached)) return "path facts: re-measuring (no route fingerprint stored)";
  if (!keyed(current)) return "path facts: re-measuring (no hop surveyed this startup)";
  if (!same_path_key(cached, current)) {
    std::snprintf(b, sizeof b, "path facts: re-measuring (route changed: %s ttl=%d -> %s ttl=%d)",
                  cached.hop_ip.c_str(), cached.hop_ttl, current.hop_ip.c_str(), current.hop_ttl);
    return b;
  }
  const double age = now_s - measured_s;
  // The same window as path_facts_fresh, so the two must change together.
  if (measured_s > 0 && floor_s > 0 && age >= 0 && age < floor_s) {
    std::snprintf(b, sizeof b, "path facts: reused (route %s ttl=%d unchanged, measured %.0fs ago)",
                  cached.hop_ip.c_str(), cached.hop_ttl, age);
    return b;
  }
  if (measured_s > 0) {
    std::snprintf(b, sizeof b, "path facts: re-measuring (last measurement %.0fs old, floor %.0fs)", age, floor_s);
    return b;
  }
  return "path facts: re-measuring (route unchanged, but never measured)";
}

}  // namespace lineest

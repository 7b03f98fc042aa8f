// The path facts cache: per route, the facts that are dear to measure (the
// TTL at which the path answers Time-Exceeded and its answer rate limit), so
// a restart or a deep calibration on the same route within 900 s reuses them.
// A route is keyed by (nic, gateway, direction, first answering hop, its TTL);
// the cache keeps at most four routes, the least recently measured leaving first.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lineest/probes/hop_survey.h"
#include "lineest/store/store_records.h"

namespace lineest {

inline constexpr double kPathFactsReuseS = 900.0;
inline constexpr std::size_t kPathFactsCap = 4;

// Both keyed (hop and hop ttl set) and equal in hop, hop ttl, direction, gateway and nic.
bool same_path_key(const PathFact& a, const PathFact& b);

class PathFactsCache {
 public:
  explicit PathFactsCache(std::vector<PathFact>& records) : records_(records) {}
  [[nodiscard]] std::optional<PathFact> find(const PathFact& key) const;
  [[nodiscard]] std::optional<PathFact> newest() const;
  void upsert(const PathFact& record, std::size_t cap);

 private:
  std::vector<PathFact>& records_;
};

// The key of the lowest answering hop towards direction (empty key without one).
PathFact path_key_from_hops(const std::vector<HopRecord>& hops, const std::string& direction, const std::string& nic,
                            const std::string& gateway, double route_time);
bool path_facts_fresh(double now_s, double measured_s, bool has_record, double floor_s);
std::string path_facts_decision(const PathFact& cached, const PathFact& current, double now_s, double measured_s,
                                double floor_s);

}  // namespace lineest

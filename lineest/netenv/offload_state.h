// The interface offload state as the kernel reports it: which offloads run on
// the measured link now (receive coalescing in software and in hardware, UDP
// receive coalescing), read from ethtool's feature bits and refreshed whenever
// ethtool's monitor announces a feature change on the link. Where a source
// cannot be read its capability word is "cannot". A record once learnt is merged
// with later ones so that a value is not forgotten by a read that knows less.
//   core   <- the link's feature bits could be read (global settings)
//   iface  <- the same read, per interface
//   modern <- change notifications can be received (the ethtool monitor)
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lineest/os/nic_features.h"
#include "lineest/store/store_records.h"

namespace lineest {

struct OffloadSources {
  std::optional<os::NicFeatureMap> features;  // empty: the read failed
  bool monitor_open = false;
  std::uint64_t feature_reads = 0;
  std::uint64_t change_notes = 0;
  int ifindex = 0;
};

[[nodiscard]] OffloadState offload_state_from_sources(const OffloadSources& in, double now_s);
[[nodiscard]] OffloadState merge_etw_offload_state(const OffloadState& stored, const OffloadState& fresh);
// The "etw offload state:" line; empty for a record without any capability word.
[[nodiscard]] std::string etw_offload_state_line(const OffloadState& state);

}  // namespace lineest

// The line's buckets side by side after a calibration run: the download
// cold-burst knee, the upload token bucket and the router FIFO, in bytes and in
// drain time, with their ratios and the upload architecture
//   shaper:  regime shaper-delay and the FIFO takes longer to drain than the bucket
//   policer: regime policer-loss
// Keys appear only when their inputs are measured. Pure: reads the records only.
#pragma once

#include <nlohmann/json.hpp>

#include "lineest/store/store_records.h"

namespace lineest {

[[nodiscard]] nlohmann::json deepcal_summary_json(const BurstPass& burst_pass, const TxCbs& tx_cbs,
                                                  const RouterFifo& router_fifo);

}  // namespace lineest

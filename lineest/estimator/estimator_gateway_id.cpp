// Which router stands behind the attachment: at each start-up the vendor line
// (the gateway MAC's maker and the link's DNS suffix) is written at once, and a
// detached worker looks up the gateway's PTR name, the Wi-Fi SSID and its web
// page title; the main loop writes the worker's line once it is done.
#include <memory>
#include <system_error>

#include "lineest/estimator/real_estimator.h"
#include "lineest/netenv/gateway_id.h"

namespace lineest {

void RealEstimator::start_gateway_identification(const LineIdentity& identity, int ifindex) {
  trace_.clear_gateway_id_lines();
  gid_channel_.reset();
  gid_logged_ = false;
  // A made-up attachment (tests inject one) has no gateway to ask; a passive
  // run (--no-probes) asks nobody anything (the PTR lookup crosses the line).
  if (deps_.identify || config_.no_probes) return;
  const int id_ifindex = static_cast<int>(identity.ifindex);
  const std::string vendor = gateway_vendor_line(identity.line, interface_dns_suffix(id_ifindex));
  if (!vendor.empty()) log(vendor);
  if (identity.gateway_ip.empty()) return;
  auto channel = std::make_shared<GidAsyncChannel>();
  gid_channel_ = channel;
  GatewayIdJob job;
  job.channel = std::move(channel);
  job.gateway_ip = identity.gateway_ip;
  job.ifindex = id_ifindex;
  job.is_wifi = is_wireless(ifindex);
  try {
    start_gateway_id_worker(std::move(job));
  } catch (const std::system_error&) {
    gid_channel_.reset();  // no thread to be had: no name line this time
  }
}

void RealEstimator::relay_gateway_id() {
  if (!gid_channel_ || gid_logged_) return;
  std::string line;
  bool done = false;
  {
    std::lock_guard g(gid_channel_->mutex);
    line = gid_channel_->line;
    done = gid_channel_->done;
  }
  if (!done) return;
  gid_logged_ = true;
  if (!line.empty()) log(line);
}

}  // namespace lineest

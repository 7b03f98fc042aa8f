// Captured frames: a pcapng file, and every frame of it (or the input itself,
// read as one frame) through the capture's decoder and stores.
#include "lineest/etw/capture_file.h"
#include "lineest/etw/etw_flow_capture.h"
#include "tests/fuzz/fuzz_targets.h"

namespace teqo_fuzz {

int fuzz_capture(const std::uint8_t* data, std::size_t size) {
  auto cap = lineest::EtwFlowCapture::create();
  lineest::EtwFlowCapture::start_replay(cap);
  auto feed = [&](const std::uint8_t* bytes, std::size_t n, std::uint8_t pkttype) {
    lineest::CapturedFrame f{bytes, static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(n), 1, pkttype, 0};
    lineest::EtwFlowCapture::on_frame(cap, f);
  };
  if (const auto frames = lineest::read_pcapng(std::string(as_text(data, size)))) {
    for (const auto& f : *frames) feed(f.bytes.data(), f.bytes.size(), f.pkttype);
  }
  if (size > 0) feed(data + 1, size - 1, static_cast<std::uint8_t>(data[0] % 5));
  lineest::EtwFlowCapture::drain_byte_entries(cap, [](const lineest::EtwByteEntry&) {});
  lineest::EtwFlowCapture::drain_flow_events(cap, [](const lineest::EtwFlowEvent&) {}, 1000);
  lineest::EtwFlowCapture::drain_udp_samples(cap, [](const lineest::EtwUdpSample&) {});
  (void)lineest::EtwFlowCapture::status(cap);
  return 0;
}

}  // namespace teqo_fuzz

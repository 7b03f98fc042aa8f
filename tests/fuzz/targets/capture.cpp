// Captured frames: a pcapng file, and every frame of it (or the input itself,
// read as one frame, or as the capture helper's record stream) through the
// capture's decoder and stores. The helper's header cut must keep every byte
// the decoder reads: a frame decodes the same whole and cut.
#include "lineest/capture/capture_file.h"
#include "lineest/capture/flow_capture.h"
#include "lineest/capture/packet_decode.h"
#include "lineest/os/packet_capture.h"
#include "tests/fuzz/fuzz_targets.h"
#include "tools/capture/header_cut.h"

namespace teqo_fuzz {
namespace {

void check_cut(const std::uint8_t* bytes, std::uint32_t n, std::uint16_t hatype) {
  const bool bare = teqo_capture::bare_ip_link(hatype);
  const std::uint32_t keep = teqo_capture::header_bytes(bytes, n, hatype);
  if (keep > n) __builtin_trap();
  lineest::DecodedPacket whole, cut;
  const auto a = bare ? lineest::decode_ip(bytes, n, whole) : lineest::decode_frame(bytes, n, whole);
  const auto b = bare ? lineest::decode_ip(bytes, keep, cut) : lineest::decode_frame(bytes, keep, cut);
  if (a != b || !(whole == cut)) __builtin_trap();
}

}  // namespace

int fuzz_capture(const std::uint8_t* data, std::size_t size) {
  auto cap = lineest::EtwFlowCapture::create();
  lineest::EtwFlowCapture::start_replay(cap);
  auto feed = [&](const std::uint8_t* bytes, std::size_t n, std::uint8_t pkttype) {
    lineest::CapturedFrame f{bytes, static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(n), 1, pkttype, 0};
    lineest::EtwFlowCapture::on_frame(cap, f);
  };
  if (const auto frames = lineest::read_pcapng(std::string(as_text(data, size)))) {
    for (const auto& f : *frames) {
      feed(f.bytes.data(), f.bytes.size(), f.pkttype);
      check_cut(f.bytes.data(), static_cast<std::uint32_t>(f.bytes.size()), 1);
    }
  }
  if (size > 0) {
    feed(data + 1, size - 1, static_cast<std::uint8_t>(data[0] % 5));
    check_cut(data + 1, static_cast<std::uint32_t>(size - 1), (data[0] & 0x80) != 0 ? 519 : 1);
  }
  std::uint32_t drops = 0;
  (void)lineest::os::parse_capture_records(
      data, size,
      [&](const lineest::os::RingFrame& f) {
        lineest::CapturedFrame c{f.data, f.caplen, f.wirelen, f.time_ns, f.pkttype, f.protocol, f.hatype};
        lineest::EtwFlowCapture::on_frame(cap, c);
      },
      drops);
  lineest::EtwFlowCapture::drain_byte_entries(cap, [](const lineest::EtwByteEntry&) {});
  lineest::EtwFlowCapture::drain_flow_events(cap, [](const lineest::EtwFlowEvent&) {}, 1000);
  lineest::EtwFlowCapture::drain_udp_samples(cap, [](const lineest::EtwUdpSample&) {});
  (void)lineest::EtwFlowCapture::status(cap);
  return 0;
}

}  // namespace teqo_fuzz

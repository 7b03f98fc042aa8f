// capture_record: records frames of one interface, headers only, through the
// capture helper, into a pcapng file: the way the decoder fixtures under
// tests/fixtures/capture/ are made. It only listens; run it in a lab
// namespace (tools/lab/lab.sh exec client ...).
//
//   capture_record --interface <name> --out <file> [--frames N] [--seconds S]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "lineest/capture/capture_file.h"
#include "lineest/capture/flow_capture.h"
#include "lineest/os/packet_capture.h"

namespace {
// The handler does nothing but set this flag; the recording loop tests it between batches, so an
// interrupt still lets main write the frames gathered so far.
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
constexpr int kHelperTimeout_ms = 5000;
constexpr int kRingWait_ms = 100;
}  // namespace

int main(int argc, char** argv) {
  std::string ifname, out;
  long frames_max = 200;
  double seconds = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--interface") ifname = argv[i + 1];
    else if (a == "--out") out = argv[i + 1];
    else if (a == "--frames") frames_max = std::strtol(argv[i + 1], nullptr, 10);
    else if (a == "--seconds") seconds = std::strtod(argv[i + 1], nullptr);
    else {
      std::fprintf(stderr, "capture_record: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  // argc counts the program name, so complete option pairs make it odd: two options with values
  // give 5, while a last option without its value gives 6 and is refused here, since the loop
  // above skips it.
  if (ifname.empty() || out.empty() || argc % 2 != 1) {
    std::fprintf(stderr, "usage: capture_record --interface <name> --out <file> [--frames N] [--seconds S]\n");
    return 2;
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  const lineest::os::CaptureOpen opened =
      lineest::os::open_capture_via_helper(lineest::os::capture_helper_path(), ifname, kHelperTimeout_ms);
  if (!opened.ok()) {
    std::fprintf(stderr, "capture_record: helper failed (%s, exit %d, errno %d)\n", opened.step.c_str(),
                 opened.helper_exit, opened.error);
    return 1;
  }
  lineest::os::CaptureStream stream;
  stream.attach(opened);
  std::vector<lineest::StoredFrame> frames;
  // The deadline is in nanoseconds on the capture clock and is taken after the helper has opened,
  // so its start-up does not use up recording time; 10 seconds adds 10000000000.
  const std::int64_t end = lineest::capture_clock_now() + static_cast<std::int64_t>(seconds * 1e9);
  while (!g_stop && static_cast<long>(frames.size()) < frames_max && lineest::capture_clock_now() < end) {
    const int n = stream.read_batch(kRingWait_ms, [&](const lineest::os::RingFrame& f) {
      // The loop condition is tested only between batches, so the limit is enforced here too: with
      // 190 frames held, a limit of 200 and a batch of 50, the first 10 are kept.
      if (static_cast<long>(frames.size()) >= frames_max) return;
      lineest::StoredFrame s;
      s.time = f.time_ns;
      s.wirelen = f.wirelen;
      s.pkttype = f.pkttype;
      s.bytes.assign(f.data, f.data + f.caplen);
      frames.push_back(std::move(s));
    });
    // A negative result ends only the loop; the frames already held are still written below.
    if (n < 0) {
      std::fprintf(stderr, "capture_record: the helper ended (%d)\n", -n);
      break;
    }
  }
  std::ofstream(out, std::ios::binary) << lineest::write_pcapng(frames, opened.snap_bytes);
  std::printf("capture_record: %zu frames -> %s\n", frames.size(), out.c_str());
  return 0;
}

// The dump compressor against zlib level 6 on 10 MiB of dump-like text (counter,
// totals, RTT, TCP byte and flow lines as a busy recording writes them).
// Goals: within 2x of zlib's time and within 10 % of its size. The size ratio
// is reported as the counter "size_vs_zlib".
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>
#include <string>

#include "lineest/usage/gzip_writer.h"

namespace {

// 10u << 20 is 10,485,760 bytes. It is a lower bound, since generation stops after the first round
// of lines that reaches it.
constexpr std::size_t kTextBytes = 10u << 20;
constexpr std::size_t kLinePiece = 48;  // the writer gets one dump line at a time

// Built once, on the first call, from a fixed seed, so both benchmarks compress the same bytes.
// Each calls it before its timing loop, which keeps generation out of the measured time.
const std::string& dump_text() {
  static const std::string text = [] {
    std::mt19937 rng(42);
    std::string t;
    // The loop checks the size only between rounds, so the last round can overrun; the spare 256
    // bytes hold its lines without a reallocation.
    t.reserve(kTextBytes + 256);
    std::uint64_t rx = 1000000000, tx = 50000000;
    while (t.size() < kTextBytes) {
      const unsigned drx = 1400 + rng() % 60000, dtx = 66 + rng() % 3000;
      rx += drx, tx += dtx;
      // The packet counts follow from the bytes and are at least 1: 30000 received bytes give
      // 30000 / 1448 + 1 = 21.
      t += "c " + std::to_string(900 + rng() % 300) + " " + std::to_string(drx) + " " + std::to_string(drx / 1448 + 1) +
           " " + std::to_string(dtx) + " " + std::to_string(dtx / 66 + 1) + "\n";
      if (rng() % 4 == 0) t += "n 0 " + std::to_string(rx) + " " + std::to_string(tx) + "\n";
      if (rng() % 8 == 0) t += "p 17 " + std::to_string(8000 + rng() % 20000) + (rng() % 2 ? " 1\n" : " 0\n");
      if (rng() % 3 == 0)
        t += "t " + std::to_string(rng() % 500) + " " + std::to_string(1 + rng() % 40) + " " +
             std::to_string(rng() % 100000) + " " + std::to_string(rng() % 2000) + " " + std::to_string(rng() % 2000) + "\n";
      if (rng() % 200 == 0)
        t += "f 3 " + std::to_string(1 + rng() % 40) + " tcp 10.0.0.1:" + std::to_string(40000 + rng() % 20000) +
             " 203.0.113." + std::to_string(rng() % 250) + ":443 wan " + std::to_string(1000 + rng() % 50) + " firefox\n";
    }
    return t;
  }();
  return text;
}

void BM_GzipWriterLevel6(benchmark::State& state) {
  const std::string& text = dump_text();
  std::size_t out_bytes = 0;
  for (auto _ : state) {
    lineest::GzipWriter gz(6);
    // Reset on each pass, so the counters report the size of one compressed text, not a sum over
    // iterations.
    out_bytes = 0;
    for (std::size_t i = 0; i < text.size(); i += kLinePiece) {
      gz.write(text.data() + i, std::min(kLinePiece, text.size() - i));
      out_bytes += gz.take_output().size();
    }
    // Finishing can release more output, so one last take must follow it or the size comes out
    // short.
    gz.finish();
    out_bytes += gz.take_output().size();
  }
  // On input zsize is the buffer's capacity; compress2 replaces it with the size written.
  uLongf zsize = compressBound(text.size());
  std::string z(zsize, '\0');
  compress2(reinterpret_cast<Bytef*>(z.data()), &zsize, reinterpret_cast<const Bytef*>(text.data()), text.size(), 6);
  state.counters["out_bytes"] = static_cast<double>(out_bytes);
  state.counters["size_vs_zlib"] = static_cast<double>(out_bytes) / static_cast<double>(zsize + 8);  // gzip frame
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_GzipWriterLevel6)->Unit(benchmark::kMillisecond);

// Stream setup and teardown are timed on each pass, matching the GzipWriter constructed per pass
// above.
void BM_ZlibLevel6(benchmark::State& state) {
  const std::string& text = dump_text();
  // Worst-case room, with 64 bytes extra for the gzip wrapper, lets every deflate call below take
  // its whole input without draining output.
  std::string out(compressBound(text.size()) + 64, '\0');
  std::size_t out_bytes = 0;
  for (auto _ : state) {
    z_stream zs{};
    // Adding 16 to the window bits selects a gzip wrapper instead of a zlib one.
    deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    for (std::size_t i = 0; i < text.size(); i += kLinePiece) {
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data() + i));
      zs.avail_in = static_cast<uInt>(std::min(kLinePiece, text.size() - i));
      deflate(&zs, Z_NO_FLUSH);
    }
    deflate(&zs, Z_FINISH);
    out_bytes = zs.total_out;
    deflateEnd(&zs);
  }
  state.counters["out_bytes"] = static_cast<double>(out_bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ZlibLevel6)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

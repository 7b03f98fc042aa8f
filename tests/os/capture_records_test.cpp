// The capture helper's record stream as the program reads it: frames and drop
// counts whatever the pipe's reads cut, and malformed records refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "lineest/os/env.h"
#include "lineest/os/packet_capture.h"
#include "tests/support/temp_dir.h"

namespace lineest::os {
namespace {

using Bytes = std::vector<std::uint8_t>;

template <typename T>
void put(Bytes& b, T v) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
  b.insert(b.end(), p, p + sizeof v);
}

void head(Bytes& b, std::uint16_t kind, std::uint16_t length) {
  put(b, kind);
  put(b, length);
}

void frame(Bytes& b, std::uint32_t wirelen, std::int64_t time, std::uint8_t pkttype, const Bytes& header) {
  head(b, 2, static_cast<std::uint16_t>(20 + header.size()));
  put(b, wirelen);
  put(b, time);
  b.push_back(pkttype);
  b.push_back(0);
  put<std::uint16_t>(b, 0x0800);
  put<std::uint16_t>(b, 1);
  put<std::uint16_t>(b, 0);
  b.insert(b.end(), header.begin(), header.end());
}

void drops(Bytes& b, std::uint32_t n) {
  head(b, 3, 4);
  put(b, n);
}

struct Seen {
  std::uint32_t wirelen;
  std::int64_t time;
  std::uint8_t pkttype;
  std::uint16_t protocol, hatype;
  Bytes header;
  bool operator==(const Seen&) const = default;
};

TEST(CaptureRecords, FramesAndDropsWhereverTheReadsCutTheStream) {
  Bytes stream;
  head(stream, 1, 8);  // a ready record is no frame
  put<std::uint32_t>(stream, 1);
  put<std::uint32_t>(stream, 128);
  frame(stream, 1514, 111, 0, Bytes(66, 0x11));
  drops(stream, 3);
  frame(stream, 60, 222, 4, Bytes(54, 0x22));
  frame(stream, 9000, 333, 0, Bytes(256, 0x33));  // the longest record taken
  drops(stream, 4);
  const std::vector<Seen> expected = {{1514, 111, 0, 0x0800, 1, Bytes(66, 0x11)},
                                      {60, 222, 4, 0x0800, 1, Bytes(54, 0x22)},
                                      {9000, 333, 0, 0x0800, 1, Bytes(256, 0x33)}};
  // Fed in two pieces cut at every byte, as a reader keeps the unread tail.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    std::vector<Seen> seen;
    std::uint32_t dropped = 0;
    auto fn = [&](const RingFrame& f) {
      seen.push_back({f.wirelen, f.time_ns, f.pkttype, f.protocol, f.hatype, Bytes(f.data, f.data + f.caplen)});
    };
    const long first = parse_capture_records(stream.data(), cut, fn, dropped);
    ASSERT_GE(first, 0) << cut;
    ASSERT_LE(static_cast<std::size_t>(first), cut);
    const long rest = parse_capture_records(stream.data() + first, stream.size() - first, fn, dropped);
    ASSERT_EQ(static_cast<std::size_t>(first + rest), stream.size()) << cut;
    EXPECT_EQ(seen, expected) << cut;
    EXPECT_EQ(dropped, 7u) << cut;
  }
}

TEST(CaptureRecords, MalformedRecordsAreRefused) {
  struct Case {
    const char* why;
    Bytes bytes;
  };
  Bytes unknown, too_long, short_frame, bad_drops, bad_ready;
  head(unknown, 9, 0);
  head(too_long, 2, 20 + 257);
  head(short_frame, 2, 19);
  head(bad_drops, 3, 8);
  head(bad_ready, 1, 4);
  const Case cases[] = {{"unknown kind", unknown},
                        {"frame longer than any header", too_long},
                        {"frame shorter than its fields", short_frame},
                        {"drops of the wrong length", bad_drops},
                        {"ready of the wrong length", bad_ready}};
  for (const Case& c : cases) {
    Bytes b;
    frame(b, 60, 1, 0, Bytes(40, 0));  // a good record first: refused all the same
    b.insert(b.end(), c.bytes.begin(), c.bytes.end());
    b.resize(b.size() + 400, 0);
    std::uint32_t dropped = 0;
    EXPECT_EQ(parse_capture_records(b.data(), b.size(), {}, dropped), -1) << c.why;
  }
}

// The helper is looked for first beside the running program (libexec/teqo-ledrix
// of the prefix it was installed to), then where this build's install puts it
// (its configured prefix), not only under /usr and /usr/local.
TEST(CaptureHelperPlace, BesideTheProgramThenTheBuildsOwnInstallPlace) {
  const std::vector<std::string> places = capture_helper_candidates();
  ASSERT_GE(places.size(), 2u);
  const std::filesystem::path program_dir = executable_dir();
  EXPECT_EQ(places[0], (program_dir.parent_path() / "libexec/teqo-ledrix/teqo-capture").string());
  EXPECT_EQ(places[1], std::string(TEQO_INSTALL_LIBEXECDIR) + "/teqo-ledrix/teqo-capture");
  for (const char* usual : {"/usr/libexec/teqo-ledrix/teqo-capture", "/usr/local/libexec/teqo-ledrix/teqo-capture"}) {
    EXPECT_EQ(std::count(places.begin(), places.end(), usual), 1) << usual;
  }
  testing_support::ScopedEnv helper("TEQO_CAPTURE_HELPER", "/opt/private/teqo-capture");
  EXPECT_EQ(capture_helper_path(), "/opt/private/teqo-capture");
}

}  // namespace
}  // namespace lineest::os

#include "lineest/usage/gzip_writer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/support/gunzip.h"

namespace lineest {
namespace {

std::string compress(const std::string& text, int level, std::size_t piece = 4096) {
  GzipWriter gz(level);
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += piece) {
    gz.write(text.data() + i, std::min(piece, text.size() - i));
    out += gz.take_output();
  }
  gz.finish();
  return out + gz.take_output();
}

std::string dump_like_text(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string text;
  while (text.size() < size) {
    text += "t " + std::to_string(rng() % 5000) + " " + std::to_string(rng() % 40) + " " +
            std::to_string(rng() % 100000) + " " + std::to_string(rng() % 3000) + " 0\n";
    if (rng() % 20 == 0) text += "f 12 " + std::to_string(rng() % 900) + " tcp 10.0.0.1:51234 203.0.113.7:443 wan 4242 firefox\n";
  }
  text.resize(size);
  return text;
}

TEST(GzipWriter, EmptyInputGivesTheFixedMinimalMember) {
  const std::string level6 = compress("", 6);
  EXPECT_EQ(level6, std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\xFF\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00", 20));
  // Level 0 stores even the empty block.
  const std::string level0 = compress("", 0);
  EXPECT_EQ(level0.substr(10, 5), std::string("\x01\x00\x00\xFF\xFF", 5));
  EXPECT_EQ(testing_support::gunzip(level0), "");
}

TEST(GzipWriter, LevelsAreClampedAndMarkedInTheHeader) {
  struct Case { int level; unsigned char xfl; } cases[] = {{-3, 0x00}, {0, 0x00}, {1, 0x04}, {6, 0x00}, {9, 0x02}, {12, 0x02}};
  for (const auto& c : cases) {
    const std::string gz = compress("hello hello hello", c.level);
    EXPECT_EQ(static_cast<unsigned char>(gz[8]), c.xfl) << c.level;
    EXPECT_EQ(static_cast<unsigned char>(gz[9]), 0xFF);
    EXPECT_EQ(testing_support::gunzip(gz), "hello hello hello") << c.level;
  }
  // -3 stores like level 0: the text appears verbatim.
  EXPECT_NE(compress("hello hello hello", -3).find("hello hello hello"), std::string::npos);
}

TEST(GzipWriter, RoundTripsRandomAndDumpLikeInputsAtEveryLevel) {
  std::mt19937 rng(7);
  for (int level = 0; level <= 9; ++level) {
    for (std::size_t size : {1u, 2u, 3u, 261u, 262u, 70000u, 300000u}) {
      std::string bytes(size, '\0');
      // Low-entropy bytes so matches of every length and distance show up.
      for (auto& b : bytes) b = static_cast<char>('a' + rng() % (level % 2 ? 4 : 200));
      EXPECT_EQ(testing_support::gunzip(compress(bytes, level, 1 + rng() % 9000)), bytes) << level << " " << size;
    }
  }
  const std::string big = dump_like_text(3u << 20, 3);
  EXPECT_EQ(testing_support::gunzip(compress(big, 6, 100)), big);
}

TEST(GzipWriter, WindowSlideKeepsMatchesWithinReach) {
  // A 40000-byte random block repeated: its second copy lies beyond the reach
  // of the first, while the third repeats text the window still holds after slides.
  std::mt19937 rng(11);
  std::string block(40000, '\0');
  for (auto& b : block) b = static_cast<char>(rng());
  std::string text = block + block + block + std::string(20000, 'z') + block.substr(0, 30000);
  ASSERT_GT(text.size(), 96u * 1024);
  const std::string gz = compress(text, 9, 777);
  EXPECT_EQ(testing_support::gunzip(gz), text);
  // Random data is incompressible: nothing may get smaller than the random bytes
  // that could not have been matched (the first copy).
  // zlib's inflater rejects any distance beyond its 32 KiB window, so the
  // round trip above also shows that no match reached too far back.
  EXPECT_GT(gz.size(), 40000u);
}

TEST(GzipWriter, RunOfEqualBytesIsOneLiteralThenDistanceOneMatches) {
  const std::string run(300, 'a');
  const std::string gz = compress(run, 6);
  EXPECT_EQ(testing_support::gunzip(gz), run);
  EXPECT_LT(gz.size(), 40u);  // header + trailer 18 bytes; the body is a handful of codes
}

TEST(GzipWriter, StoredLevelSplitsIntoBlocksOfTheSymbolLimit) {
  std::string text(70000, '\0');
  std::mt19937 rng(5);
  for (auto& b : text) b = static_cast<char>(rng());
  const std::string gz = compress(text, 0);
  EXPECT_EQ(testing_support::gunzip(gz), text);
  // Walk the stored blocks: each header byte, LEN and NLEN, then the bytes.
  std::size_t at = 10;
  std::size_t covered = 0;
  bool last = false;
  while (!last) {
    ASSERT_LT(at + 5, gz.size());
    last = (gz[at] & 1) != 0;
    EXPECT_EQ((gz[at] >> 1) & 3, 0);
    const unsigned len = static_cast<unsigned char>(gz[at + 1]) | static_cast<unsigned char>(gz[at + 2]) << 8;
    const unsigned nlen = static_cast<unsigned char>(gz[at + 3]) | static_cast<unsigned char>(gz[at + 4]) << 8;
    EXPECT_EQ(len ^ 0xFFFF, nlen);
    EXPECT_LE(len, 16383u);
    covered += len;
    at += 5 + len;
  }
  EXPECT_EQ(covered, text.size());
  EXPECT_EQ(at + 8, gz.size());
}

TEST(GzipWriter, WritesAfterFinishChangeNothing) {
  GzipWriter gz(6);
  gz.write("abc", 3);
  gz.finish();
  const std::string first = gz.take_output();
  gz.write("def", 3);
  gz.finish();
  EXPECT_EQ(gz.take_output(), "");
  EXPECT_EQ(testing_support::gunzip(first), "abc");
  EXPECT_EQ(gz.bytes_emitted(), first.size());
}

TEST(GzipWriter, CompressesDumpTextCloseToZlib) {
  const std::string text = dump_like_text(1u << 20, 9);
  const std::string ours = compress(text, 6, 80);
  uLongf zsize = compressBound(text.size());
  std::string z(zsize, '\0');
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(z.data()), &zsize, reinterpret_cast<const Bytef*>(text.data()),
                      text.size(), 6),
            Z_OK);
  // A broken block choice or Huffman builder shows as a far larger output.
  EXPECT_LT(static_cast<double>(ours.size()), 1.15 * static_cast<double>(zsize));
}

}  // namespace
}  // namespace lineest

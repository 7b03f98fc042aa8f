/*
 * Tests the chain that reports growing resource use: a ResourceSample is compared with a baseline
 * in doublings, passed through a latch that asks for confirmation, and worded as a "res:" line.
 * Those steps run on made-up samples. The last two tests read the running process and a real file
 * mapping, so they depend on Linux.
 */
#include "lineest/core/resources.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lineest/os/proc_self.h"

namespace lineest {
namespace {

ResourceSample sample(std::uint32_t handles, std::uint32_t gdi = 0, std::uint32_t user = 0, std::uint64_t kb = 0) {
  return ResourceSample{true, handles, gdi, user, kb};
}

TEST(Resources, CountsTextAndLines) {
  // A count of zero, here gdi, is left out of the text. The memory figure goes in as KiB: 49766 /
  // 1024 gives 48.6 MB.
  EXPECT_EQ(resource_counts_text(sample(812, 0, 35, 49766)), "handles=812 user=35 priv=48.6MB");
  EXPECT_EQ(resource_line(ResourceSample{}), "res: unknown");
  EXPECT_EQ(resource_growth_line(sample(1000), sample(8000), 3, 26.5),
            "res: handles=8000 \xE2\x80\x94 8x baseline after 26.5 h (was handles=1000)");
}

TEST(Resources, DoublingLevels) {
  struct Case {
    std::uint32_t current;
    int level;
  };
  // The level is the number of whole doublings: 1999 is not yet twice 1000, while 300000 is 300
  // times it, between 2^8 = 256 and 2^9 = 512, so 8.
  for (const Case c : {Case{1999, 0}, Case{2000, 1}, Case{4000, 2}, Case{300000, 8}}) {
    EXPECT_EQ(sample(1000).doublings_over(sample(c.current), 0), c.level) << c.current;
  }
  EXPECT_EQ(sample(1000, 0).doublings_over(sample(1000, 500), 0), 0);  // baseline 0 does not count
}

// A level is returned once, on the second sample in a row that reaches it, so a single spike stays
// silent. The dip to 1000 discards the first 4000, which is why two more are needed before 2 is
// returned.
TEST(Resources, LatchNeedsTwoConsecutiveSamples) {
  const ResourceSample base = sample(1000);
  ResourceGrowthLatch latch;
  EXPECT_EQ(latch_resource_growth(latch, base, sample(2000)), 0);
  EXPECT_EQ(latch_resource_growth(latch, base, sample(2000)), 1);
  EXPECT_EQ(latch_resource_growth(latch, base, sample(4000)), 0);  // waits at 2
  EXPECT_EQ(latch_resource_growth(latch, base, sample(1000)), 0);  // falls back: clears the wait
  EXPECT_EQ(latch.pending_level, 0);
  EXPECT_EQ(latch_resource_growth(latch, base, sample(4000)), 0);
  EXPECT_EQ(latch_resource_growth(latch, base, sample(4000)), 2);
  EXPECT_EQ(latch_resource_growth(latch, base, sample(4000)), 0);  // not above the reported level
}

TEST(Resources, LinuxSampleAndSmapsParser) {
  const ResourceSample s = sample_process_resources();
  EXPECT_TRUE(s.valid);
  EXPECT_GT(s.handles, 0u);
  EXPECT_EQ(s.gdi_objects, 0u);
  // Private memory is the sum of the clean and dirty lines, 12 + 30 = 42. With neither line
  // present the result is empty, not 0.
  EXPECT_EQ(os::parse_private_kib("Rss: 100 kB\nPrivate_Clean: 12 kB\nPrivate_Dirty: 30 kB\n"), 42u);
  EXPECT_FALSE(os::parse_private_kib("Rss: 100 kB\n").has_value());
}

// The host gives back the pages of WebKit's libraries while its web view is let
// go: only mappings of the named files are picked, and what the kernel takes
// back is read again intact.
TEST(Resources, PagingOutNamedFileMappings) {
  const std::string maps =
      "7f0000000000-7f0000010000 r--p 00000000 08:01 100 /usr/lib/x86_64-linux-gnu/libwebkit2gtk-4.1.so.0.19.9\n"
      "7f0000010000-7f0000020000 r-xp 00010000 08:01 100 /usr/lib/x86_64-linux-gnu/libwebkit2gtk-4.1.so.0.19.9\n"
      "7f0000020000-7f0000030000 rw-p 00000000 00:00 0 \n"
      "7f0000030000-7f0000040000 rw-p 00000000 00:00 0          [heap]\n"
      "7f0000040000-7f0000050000 r--p 00000000 08:01 200 /opt/a dir/libflite_cmu_us_kal.so.1\n"
      "7f0000050000-7f0000060000 r--p 00000000 08:01 300 /webkit2gtk/libc.so.6\n"
      "garbage line\n"
      "7f0000070000-7f0000060000 r--p 00000000 08:01 100 /usr/lib/libwebkit2gtk-4.1.so.0\n";
  // Three of the eight lines qualify: both webkit mappings and the flite one, whose path holds a
  // blank. The last line has a matching name but ends below its start, so it is dropped.
  const std::vector<os::MappedRange> picked = os::file_mappings_named(maps, {"libwebkit2gtk", "libflite"});
  ASSERT_EQ(picked.size(), 3u);
  EXPECT_EQ(picked[0].begin, 0x7f0000000000u);
  EXPECT_EQ(picked[1].end, 0x7f0000020000u);
  EXPECT_EQ(picked[2].path, "/opt/a dir/libflite_cmu_us_kal.so.1");
  // An empty name is contained in every path, so it has to select nothing.
  EXPECT_TRUE(os::file_mappings_named(maps, {""}).empty());

  // A file of our own, mapped and read, then given back: its bytes read again unchanged.
  char dir_template[] = "/tmp/teqo_pageout_XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string file = dir + "/teqo_pageout_fixture.bin";
  std::string content(64 * 1024, '\0');
  // A varying pattern makes a page that came back zeroed fail the comparison at the end.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }
  const int fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  void* mapped = ::mmap(nullptr, content.size(), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  ASSERT_NE(mapped, MAP_FAILED);
  // Reading every byte also brings the pages into memory, so that there is something to give back.
  EXPECT_EQ(std::memcmp(mapped, content.data(), content.size()), 0);
  // Only one mapping matches, and 0 passes too because the kernel may decline to take the pages.
  EXPECT_LE(os::page_out_mapped_files({"teqo_pageout_fixture"}), 1u);
  EXPECT_EQ(os::page_out_mapped_files({"no_such_library_here"}), 0u);
  EXPECT_EQ(std::memcmp(mapped, content.data(), content.size()), 0);
  ::munmap(mapped, content.size());
  std::remove(file.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace lineest

// Inflates a gzip file's bytes (every member of a multi-member file) for tests
// that check what the program wrote; a corrupt stream fails the test.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace lineest::testing_support {

// members, when given, receives how many gzip members the bytes held.
inline std::string gunzip(const std::string& gz, int* members = nullptr) {
  std::string out;
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 16 + MAX_WBITS), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  int count = 0;
  char buf[65536];
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_STREAM_END) {
      ++count;
      if (zs.avail_in == 0) break;
      inflateReset(&zs);
    } else if (rc != Z_OK) {
      ADD_FAILURE() << "inflate " << rc;
      break;
    }
  }
  inflateEnd(&zs);
  if (members) *members = count;
  return out;
}

}  // namespace lineest::testing_support

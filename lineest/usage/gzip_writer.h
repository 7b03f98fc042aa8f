// One gzip member with our own deflate compressor, fed in pieces, so a usage
// dump is compressed while it is recorded and its compressed size can be watched
// line by line. Hash chains over a 32 KiB window, lazy matching with zlib's
// per-level tuning, and each block written stored, with the fixed codes or with
// dynamic codes, whichever is estimated smallest. Any standard inflater reads
// the output; it need not equal zlib's byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace lineest {

class GzipWriter {
 public:
  explicit GzipWriter(int level);
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  void write(const void* bytes, std::size_t length);
  // Hands over the compressed bytes produced so far.
  std::string take_output();
  // Ends the deflate stream and appends the trailer; later calls do nothing.
  void finish();

  std::uint64_t bytes_emitted() const { return bytes_emitted_; }
  int bit_count() const { return bit_count_; }
  std::uint64_t total_in() const { return total_in_; }
  bool finished() const { return finished_; }

 private:
  using Symbol = std::pair<std::uint16_t, std::uint16_t>;  // (byte, 0) or (length, distance)

  void deflate_step(bool flush);
  void emit_block(bool final_block);
  void put_bits(std::uint64_t value, int n);
  int insert_hash(std::int32_t pos);
  void longest_match(std::int32_t candidate);
  void literal(std::uint8_t byte);
  void match(int length, int distance);

  std::int32_t good_length_, lazy_limit_, nice_length_, chain_limit_;
  bool stored_only_;
  std::vector<std::uint8_t> window_;
  std::int32_t pos_ = 0;
  std::int32_t block_start_ = 0;
  std::int32_t block_length_ = 0;
  std::vector<std::int32_t> head_;
  std::vector<std::int32_t> link_;
  std::vector<Symbol> symbols_;
  std::int32_t match_length_ = 2, prev_length_ = 2, match_start_ = 0, prev_match_ = 0;
  bool match_available_ = false;
  std::string output_;
  std::uint64_t bit_buffer_ = 0;
  int bit_count_ = 0;
  std::uint32_t crc_ = 0;
  std::uint64_t total_in_ = 0;
  std::uint64_t bytes_emitted_ = 0;
  bool finished_ = false;
};

// The reflected CRC-32 of gzip (polynomial 0xEDB88320), continued from crc.
std::uint32_t crc32_update(std::uint32_t crc, const std::uint8_t* bytes, std::size_t length);

}  // namespace lineest

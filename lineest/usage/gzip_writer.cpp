/*
 * Compresses bytes fed in pieces into one gzip member. write() fills a sliding window, and
 * deflate_step turns it into literals and matches, using hash chains to find earlier copies and
 * holding each choice back one byte in case a longer match follows. emit_block prices the
 * collected symbols under three encodings and writes the cheapest through put_bits. A block is
 * written before the window slides, because a stored block copies its bytes from there. finish()
 * must come last, to flush the held byte and append checksum and length.
 */
#include "lineest/usage/gzip_writer.h"

#include <algorithm>
#include <array>
#include <queue>

namespace lineest {
namespace {
constexpr std::int32_t kWindowHalf = 32768;            // deflate's reach
constexpr std::int32_t kWindowRoom = 3 * kWindowHalf;  // room for two halves and new input
constexpr std::int32_t kSlideAt = 2 * kWindowHalf;     // slide once this many bytes are behind
constexpr std::int32_t kHashMask = 0x7FFF;
constexpr std::int32_t kMinLookahead = 262;            // longest match + minimum match + 1
// Matches stop short of the full 32768, at 32506 bytes back.
constexpr std::int32_t kMaxDistance = kWindowHalf - kMinLookahead;
constexpr std::int32_t kMaxMatch = 258;
constexpr std::int32_t kMinMatch = 3;
constexpr std::int32_t kTooFar = 4096;                 // a 3-byte match this far back costs more than literals
constexpr std::size_t kSymbolLimit = 16383;            // symbols per block at most
constexpr int kLitCodes = 286;
constexpr int kDistCodes = 30;
constexpr int kEndOfBlock = 256;
constexpr int kStoredPiece = 65535;
constexpr int kStoredPieceBits = 42;                   // header, alignment and LEN/NLEN, rounded up
constexpr int kMaxCodeBits = 15;
constexpr int kMaxCodeLengthBits = 7;

// good length, lazy limit, nice length, chain limit: zlib's deflate configuration table
constexpr std::array<std::array<std::int32_t, 4>, 10> kLevels = {{
    {0, 0, 0, 0},
    {4, 4, 8, 4},
    {4, 5, 16, 8},
    {4, 6, 32, 32},
    {4, 4, 16, 16},
    {8, 16, 32, 32},
    {8, 16, 128, 128},
    {8, 32, 128, 256},
    {32, 128, 258, 1024},
    {32, 258, 258, 4096},
}};

constexpr std::array<int, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,
                                             15, 17, 19, 23, 27, 31, 35, 43, 51,  59,
                                             67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<int, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                              2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<int, 30> kDistBase = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                           33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                           1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<int, 30> kDistExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                            6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// Order in which the lengths of the code-length codes are sent. Seldom used lengths come last, so
// trailing zeros can be left out.
constexpr std::array<int, 19> kCodeLengthOrder = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                                  11, 4,  12, 3, 13, 2, 14, 1, 15};

// Lookup tables computed once, replacing searches through the base arrays for each symbol.
struct CodeTables {
  std::array<std::uint8_t, kMaxMatch + 1> length_code{};  // length -> code index 0..28
  std::array<std::uint8_t, 512> dist_code{};              // distance-1 -> code (small / large)
  std::array<std::uint32_t, 256> crc{};
  CodeTables() {
    for (int code = 0; code < 29; ++code) {
      const int span = 1 << kLengthExtra[code];
      for (int k = 0; k < span && kLengthBase[code] + k <= kMaxMatch; ++k)
        length_code[kLengthBase[code] + k] = static_cast<std::uint8_t>(code);
    }
    // Code 27 covers 227 to 258 with its five extra bits, but 258 belongs to code 28, which needs
    // none.
    length_code[kMaxMatch] = 28;
    for (int code = 0; code < kDistCodes; ++code) {
      const int span = 1 << kDistExtra[code];
      for (int k = 0; k < span; ++k) {
        const int d = kDistBase[code] + k - 1;
        // From distance 257 on, each code spans a multiple of 128 distances, so one slot per 128
        // is enough. Distance 1000 gives d = 999, slot 256 + 7 and code 19.
        if (d < 256) dist_code[d] = static_cast<std::uint8_t>(code);
        else if ((d & 127) == 0) dist_code[256 + (d >> 7)] = static_cast<std::uint8_t>(code);
      }
    }
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      crc[n] = c;
    }
  }
};

const CodeTables& tables() {
  // Built on first use; C++ makes this initialization happen once even with several threads.
  static const CodeTables t;
  return t;
}

int dist_code_of(int distance) {
  const int d = distance - 1;
  return d < 256 ? tables().dist_code[d] : tables().dist_code[256 + (d >> 7)];
}

// Code lengths of deflate's fixed literal and length alphabet; symbol 256, the end of a block,
// takes 7 bits.
int fixed_lit_length(int code) {
  if (code < 144) return 8;
  if (code < 256) return 9;
  if (code < 280) return 7;
  return 8;
}

// Huffman code lengths limited to max_bits: ties broken by node number, and
// frequencies halved until the tree fits.
std::vector<std::uint8_t> build_code_lengths(std::vector<std::uint32_t> freq, int max_bits) {
  const std::size_t count = freq.size();
  std::vector<std::uint8_t> lengths(count, 0);
  for (;;) {
    std::vector<int> leaf_symbol;
    std::vector<int> parent;
    using Entry = std::pair<std::uint64_t, int>;
    // Pairs order by weight, then node number, so equal weights merge the same way on each run.
    // Frequencies 1, 1, 2, 4 give lengths 3, 3, 2, 1.
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap;
    for (std::size_t s = 0; s < count; ++s) {
      if (freq[s] == 0) continue;
      heap.emplace(freq[s], static_cast<int>(leaf_symbol.size()));
      leaf_symbol.push_back(static_cast<int>(s));
      parent.push_back(-1);
    }
    std::fill(lengths.begin(), lengths.end(), 0);
    if (leaf_symbol.empty()) return lengths;
    // A lone symbol would sit at the root with depth 0, so it is given one bit.
    if (leaf_symbol.size() == 1) {
      lengths[leaf_symbol[0]] = 1;
      return lengths;
    }
    while (heap.size() > 1) {
      const Entry a = heap.top();
      heap.pop();
      const Entry b = heap.top();
      heap.pop();
      const int node = static_cast<int>(parent.size());
      parent.push_back(-1);
      parent[a.second] = node;
      parent[b.second] = node;
      heap.emplace(a.first + b.first, node);
    }
    // Parents are numbered after their children, so depths fill from the root down.
    std::vector<int> depth(parent.size(), 0);
    // The last node is the root with depth 0, so the loop starts one before it, and each parent's
    // depth is ready when its children need it.
    for (int n = static_cast<int>(parent.size()) - 2; n >= 0; --n) depth[n] = depth[parent[n]] + 1;
    int longest = 0;
    for (std::size_t leaf = 0; leaf < leaf_symbol.size(); ++leaf) {
      lengths[leaf_symbol[leaf]] = static_cast<std::uint8_t>(depth[leaf]);
      longest = std::max(longest, depth[leaf]);
    }
    if (longest <= max_bits) return lengths;
    // Halving flattens the tree, and nonzero counts never fall to 0, so no used symbol loses its
    // code. At worst all counts reach 1, which gives a depth of 9 for 286 symbols and 5 for 19,
    // within both limits.
    for (auto& f : freq)
      if (f != 0) f = f > 3 ? f / 2 : 1;
  }
}

// Canonical codes, bit-reversed so that the first bit goes out first.
std::vector<std::uint16_t> assign_codes(const std::vector<std::uint8_t>& lengths) {
  std::array<int, kMaxCodeBits + 1> count{};
  for (auto l : lengths) ++count[l];
  // Unused symbols have length 0 and must not shift the first code of length 1.
  count[0] = 0;
  std::array<int, kMaxCodeBits + 2> next{};
  int code = 0;
  for (int bits = 1; bits <= kMaxCodeBits; ++bits) {
    // The first code of each length follows the last shorter one, extended by a zero bit. Lengths
    // 3, 3, 2, 1 give codes 110, 111, 10 and 0.
    code = (code + count[bits - 1]) << 1;
    next[bits] = code;
  }
  std::vector<std::uint16_t> codes(lengths.size(), 0);
  for (std::size_t s = 0; s < lengths.size(); ++s) {
    const int len = lengths[s];
    if (len == 0) continue;
    int c = next[len]++;
    int reversed = 0;
    // put_bits sends the lowest bit first while Huffman codes are read from their top bit, so 110
    // is stored as 011.
    for (int k = 0; k < len; ++k) reversed = (reversed << 1) | ((c >> k) & 1);
    codes[s] = static_cast<std::uint16_t>(reversed);
  }
  return codes;
}

struct RleSymbol {
  std::uint8_t symbol;
  std::uint8_t extra;  // value of the extra bits
};

// Shortens the list of code lengths with repeat symbols: 16 repeats the previous length 3 to 6
// times, 17 stands for 3 to 10 zeros and 18 for 11 to 138 zeros.
std::vector<RleSymbol> rle_code_lengths(const std::vector<std::uint8_t>& lengths) {
  std::vector<RleSymbol> out;
  std::size_t i = 0;
  while (i < lengths.size()) {
    const std::uint8_t v = lengths[i];
    std::size_t run = 1;
    while (i + run < lengths.size() && lengths[i + run] == v) ++run;
    i += run;
    if (v != 0) {
      // Symbol 16 needs a previous length to repeat, so the first one is written out. Eight 5s
      // become 5, then 16 with extra 3 for six more, then 5.
      out.push_back({v, 0});
      std::size_t left = run - 1;
      while (left > 2) {
        const std::size_t n = std::min<std::size_t>(left, 6);
        out.push_back({16, static_cast<std::uint8_t>(n - 3)});
        left -= n;
      }
      for (; left > 0; --left) out.push_back({v, 0});
    } else {
      std::size_t left = run;
      // A run of 150 zeros becomes 18 with extra 127, for 138 zeros, then 18 with extra 1, for 12.
      while (left > 10) {
        const std::size_t n = std::min<std::size_t>(left, 138);
        out.push_back({18, static_cast<std::uint8_t>(n - 11)});
        left -= n;
      }
      if (left >= 3) out.push_back({17, static_cast<std::uint8_t>(left - 3)});
      else
        for (; left > 0; --left) out.push_back({0, 0});
    }
  }
  return out;
}

int rle_extra_bits(int symbol) { return symbol == 16 ? 2 : symbol == 17 ? 3 : symbol == 18 ? 7 : 0; }

// Gives the lowest unused symbols a count of 1 until two are in use, so the tree built from them
// is complete. A block without matches thus still describes two one-bit distance codes.
void force_two_codes(std::vector<std::uint32_t>& freq) {
  int used = 0;
  for (auto f : freq) used += f != 0;
  for (std::size_t s = 0; s < freq.size() && used < 2; ++s)
    if (freq[s] == 0) freq[s] = 1, ++used;
}
}  // namespace

std::uint32_t crc32_update(std::uint32_t crc, const std::uint8_t* bytes, std::size_t length) {
  const auto& table = tables().crc;
  // Inverting on entry and exit lets calls be chained: the result for one piece is the starting
  // value for the next, and the first starts from 0.
  crc = ~crc;
  for (std::size_t i = 0; i < length; ++i) crc = table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

GzipWriter::GzipWriter(int level) {
  level = std::clamp(level, 0, 9);
  good_length_ = kLevels[level][0];
  lazy_limit_ = kLevels[level][1];
  nice_length_ = kLevels[level][2];
  chain_limit_ = kLevels[level][3];
  stored_only_ = level == 0;
  window_.reserve(kWindowRoom);
  // -1 marks an empty slot; 0 is a valid position.
  head_.assign(kWindowHalf, -1);
  link_.assign(kWindowHalf, -1);
  const char xfl = level == 9 ? 2 : level == 1 ? 4 : 0;
  // The explicit length keeps the zero bytes, which would otherwise end the string. They are the
  // flags and an unset modification time.
  output_ = std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00", 8);
  output_.push_back(xfl);
  // 255 is gzip's value for an unknown operating system.
  output_.push_back(static_cast<char>(0xFF));
  bytes_emitted_ = output_.size();
}

void GzipWriter::write(const void* bytes, std::size_t length) {
  if (finished_ || length == 0) return;
  const auto* in = static_cast<const std::uint8_t*>(bytes);
  // The trailer describes the uncompressed input, so checksum and count are taken before
  // compression.
  crc_ = crc32_update(crc_, in, length);
  total_in_ += length;
  while (length > 0) {
    // deflate_step returns with pos_ below kSlideAt and fewer than 262 bytes ahead, so there is
    // room again on each pass and the loop moves on.
    const std::size_t room = kWindowRoom - window_.size();
    if (room > 0) {
      const std::size_t n = std::min(room, length);
      window_.insert(window_.end(), in, in + n);
      in += n;
      length -= n;
    }
    deflate_step(false);
  }
}

// Bits of an unfinished byte stay in bit_buffer_, and bytes_emitted_ still counts what was handed
// over.
std::string GzipWriter::take_output() { return std::exchange(output_, std::string()); }

void GzipWriter::literal(std::uint8_t byte) {
  // Distance 0 marks a literal, as a real match has a distance of at least 1.
  symbols_.emplace_back(byte, 0);
  ++block_length_;
}

void GzipWriter::match(int length, int distance) {
  symbols_.emplace_back(static_cast<std::uint16_t>(length), static_cast<std::uint16_t>(distance));
  block_length_ += length;
}

// Puts pos at the front of the chain for its three bytes and returns the previous front, or -1. It
// reads up to pos + 2, so callers check that those bytes exist. Different bytes can share a hash,
// so longest_match compares the data itself.
int GzipWriter::insert_hash(std::int32_t pos) {
  const std::uint8_t* w = window_.data() + pos;
  const int h = ((w[0] << 10) ^ (w[1] << 5) ^ w[2]) & kHashMask;
  const int candidate = head_[h];
  link_[pos & kHashMask] = candidate;
  head_[h] = pos;
  return candidate;
}

// Looks for a match at pos_ longer than the one held from the byte before. If none is found,
// match_length_ ends up equal to prev_length_ and match_start_ is unchanged, which makes
// deflate_step keep the earlier match.
void GzipWriter::longest_match(std::int32_t candidate) {
  const std::int32_t lookahead = static_cast<std::int32_t>(window_.size()) - pos_;
  const std::int32_t greatest = std::min(lookahead, kMaxMatch);
  const std::int32_t nice = std::min(nice_length_, greatest);
  std::int32_t chain = chain_limit_;
  // With a good match already in hand, a quarter of the search effort is enough.
  if (prev_length_ >= good_length_) chain /= 4;
  const std::int32_t limit = std::max(pos_ - kMaxDistance, 0);
  // The length test also keeps cur[best] below inside the window, since best is then less than the
  // bytes left.
  if (prev_length_ >= greatest || candidate < limit) {
    match_length_ = prev_length_;
    return;
  }
  const std::uint8_t* w = window_.data();
  const std::uint8_t* cur = w + pos_;
  std::int32_t best = prev_length_;
  std::int32_t visited = pos_;
  // Link slots are reused every 32768 positions and may hold a newer position, so the walk goes on
  // only while it moves strictly backwards.
  while (candidate < visited && chain > 0) {
    const std::uint8_t* c = w + candidate;
    // A longer match must agree at index best, so testing that byte first rejects most candidates
    // cheaply.
    if (c[best] == cur[best] && c[0] == cur[0] && c[1] == cur[1]) {
      std::int32_t len = 2;
      while (len < greatest && c[len] == cur[len]) ++len;
      if (len > best) {
        match_start_ = candidate;
        best = len;
        if (len >= nice) break;
      }
    }
    visited = candidate;
    candidate = link_[candidate & kHashMask];
    --chain;
    if (candidate < limit) break;
  }
  match_length_ = best;
}

// Without flush it stops while fewer than 262 bytes lie ahead, so a match is not cut short by the
// end of a piece. With flush it consumes everything and releases the held byte.
void GzipWriter::deflate_step(bool flush) {
  for (;;) {
    if (pos_ >= kSlideAt) {
      emit_block(false);
      window_.erase(window_.begin(), window_.begin() + kWindowHalf);
      pos_ -= kWindowHalf;
      block_start_ -= kWindowHalf;
      match_start_ -= kWindowHalf;
      prev_match_ -= kWindowHalf;
      // Positions move with the window, and those in the dropped half become -1: 40000 turns into
      // 7232, 30000 into -1. Shifting by exactly 32768 leaves pos & kHashMask the same, so link
      // entries stay in their slots.
      for (auto* table : {&head_, &link_})
        for (auto& p : *table) p = p >= kWindowHalf ? p - kWindowHalf : -1;
    }
    if (symbols_.size() >= kSymbolLimit) emit_block(false);
    const std::int32_t lookahead = static_cast<std::int32_t>(window_.size()) - pos_;
    if (lookahead == 0) {
      // The last byte was held in hope of a longer match and is now written as a literal.
      if (flush && match_available_) {
        literal(window_[pos_ - 1]);
        match_available_ = false;
      }
      return;
    }
    if (lookahead < kMinLookahead && !flush) return;
    // Level 0 records bytes as literals only so that the block length is counted; emit_block then
    // copies them from the window.
    if (stored_only_) {
      literal(window_[pos_]);
      ++pos_;
      continue;
    }
    const std::int32_t candidate = lookahead >= kMinMatch ? insert_hash(pos_) : -1;
    // The result for the previous byte is saved before the search overwrites it.
    prev_length_ = match_length_;
    prev_match_ = match_start_;
    match_length_ = 2;
    if (candidate >= 0 && candidate < pos_ && prev_length_ < lazy_limit_ && pos_ - candidate <= kMaxDistance) {
      longest_match(candidate);
      // Rejecting a distant three-byte match sets the length back to 2, which means no match.
      if (match_length_ == kMinMatch && pos_ - match_start_ > kTooFar) match_length_ = 2;
    }
    // The match starting one byte earlier is at least as long, so it wins.
    if (prev_length_ >= kMinMatch && match_length_ <= prev_length_) {
      match(prev_length_, pos_ - 1 - prev_match_);
      const std::int32_t size = static_cast<std::int32_t>(window_.size());
      // The matched bytes are hashed too, so later data can refer to them. For length 5 starting
      // at 100, pos_ is 101: 102 to 104 are added and pos_ moves to 105.
      for (std::int32_t p = pos_ + 1; p <= pos_ + prev_length_ - 2; ++p)
        if (p + 2 < size) insert_hash(p);
      pos_ += prev_length_ - 1;
      match_available_ = false;
      match_length_ = 2;
    } else {
      // The current match is longer or there was none before, so the previous byte becomes a
      // literal and the current one is held.
      if (match_available_) literal(window_[pos_ - 1]);
      else match_available_ = true;
      ++pos_;
    }
  }
}

// Packs n bits, lowest first. value must have no bits above n. Fewer than 8 bits remain between
// calls, so adding up to 32 fits the 64-bit buffer.
void GzipWriter::put_bits(std::uint64_t value, int n) {
  bit_buffer_ |= value << bit_count_;
  bit_count_ += n;
  while (bit_count_ >= 8) {
    output_.push_back(static_cast<char>(bit_buffer_ & 0xFF));
    ++bytes_emitted_;
    bit_buffer_ >>= 8;
    bit_count_ -= 8;
  }
}

void GzipWriter::emit_block(bool final_block) {
  // An empty final block must still be written, since it carries the end mark of the stream.
  if (symbols_.empty() && !final_block) return;
  const auto& t = tables();
  std::vector<std::uint32_t> lit_freq(kLitCodes, 0), dist_freq(kDistCodes, 0);
  std::uint64_t extra_bits = 0;
  for (const auto& [a, b] : symbols_) {
    if (b == 0) {
      ++lit_freq[a];
    } else {
      const int lc = t.length_code[a];
      ++lit_freq[257 + lc];
      const int dc = dist_code_of(b);
      ++dist_freq[dc];
      // Extra bits cost the same with fixed and dynamic codes, so they are summed once for both.
      extra_bits += kLengthExtra[lc] + kDistExtra[dc];
    }
  }
  ++lit_freq[kEndOfBlock];

  std::uint64_t fixed_bits = 3 + extra_bits;
  std::uint64_t dist_symbols = 0;
  for (int c = 0; c < kLitCodes; ++c) fixed_bits += std::uint64_t{lit_freq[c]} * fixed_lit_length(c);
  for (int c = 0; c < kDistCodes; ++c) dist_symbols += dist_freq[c];
  fixed_bits += 5 * dist_symbols;

  // Dynamic code lengths and their run-length coding.
  std::vector<std::uint32_t> lit_forced = lit_freq, dist_forced = dist_freq;
  // The forced counts only shape the trees; the sizes below use the real counts.
  force_two_codes(lit_forced);
  force_two_codes(dist_forced);
  const auto lit_len = build_code_lengths(lit_forced, kMaxCodeBits);
  const auto dist_len = build_code_lengths(dist_forced, kMaxCodeBits);
  int hlit = kLitCodes;
  while (hlit > 257 && lit_len[hlit - 1] == 0) --hlit;
  int hdist = kDistCodes;
  while (hdist > 1 && dist_len[hdist - 1] == 0) --hdist;
  // Both sets of lengths are coded as one sequence, so a run may cross from literals into
  // distances.
  std::vector<std::uint8_t> all_lengths(lit_len.begin(), lit_len.begin() + hlit);
  all_lengths.insert(all_lengths.end(), dist_len.begin(), dist_len.begin() + hdist);
  const auto rle = rle_code_lengths(all_lengths);
  std::vector<std::uint32_t> cl_freq(19, 0);
  for (const auto& r : rle) ++cl_freq[r.symbol];
  std::vector<std::uint32_t> cl_forced = cl_freq;
  force_two_codes(cl_forced);
  const auto cl_len = build_code_lengths(cl_forced, kMaxCodeLengthBits);
  int hclen = 19;
  while (hclen > 4 && cl_len[kCodeLengthOrder[hclen - 1]] == 0) --hclen;
  std::uint64_t dynamic_bits = 3 + 5 + 5 + 4 + 3ull * hclen + extra_bits;
  for (const auto& r : rle) dynamic_bits += cl_len[r.symbol] + rle_extra_bits(r.symbol);
  for (int c = 0; c < kLitCodes; ++c) dynamic_bits += std::uint64_t{lit_freq[c]} * lit_len[c];
  for (int c = 0; c < kDistCodes; ++c) dynamic_bits += std::uint64_t{dist_freq[c]} * dist_len[c];

  // A stored piece holds at most 65535 bytes, so 65600 bytes need two pieces and cost 524800 + 84
  // bits. An empty block still needs one piece.
  const std::uint64_t pieces = std::max<std::uint64_t>(1, (block_length_ + kStoredPiece - 1) / kStoredPiece);
  const std::uint64_t stored_bits = 8ull * block_length_ + kStoredPieceBits * pieces;

  // Stored must beat both others outright. An empty final block above level 0 takes the fixed
  // codes: 3 header bits and a 7-bit end code.
  if (stored_only_ || (stored_bits < fixed_bits && stored_bits < dynamic_bits)) {
    std::int32_t offset = block_start_;
    std::int32_t left = block_length_;
    // The body runs at least once, so an empty final block gets its header too.
    do {
      const std::int32_t n = std::min(left, kStoredPiece);
      left -= n;
      // Only the last piece of the final block may carry the end mark.
      put_bits(final_block && left == 0 ? 1 : 0, 1);
      put_bits(0, 2);
      // A stored block's length begins on a byte boundary. The two 16-bit fields keep that
      // alignment, so the data can be appended without going through put_bits.
      if (bit_count_ > 0) put_bits(0, 8 - bit_count_);
      put_bits(static_cast<std::uint32_t>(n), 16);
      put_bits(static_cast<std::uint32_t>(~n & 0xFFFF), 16);
      output_.append(reinterpret_cast<const char*>(window_.data() + offset), static_cast<std::size_t>(n));
      bytes_emitted_ += static_cast<std::uint64_t>(n);
      offset += n;
    } while (left > 0);
  } else {
    const bool dynamic = dynamic_bits < fixed_bits;
    std::vector<std::uint8_t> lit_use, dist_use;
    if (dynamic) {
      lit_use = lit_len;
      dist_use = dist_len;
    } else {
      // The two unused symbols 286 and 287 must be counted as well. With all 152 codes of 8 bits
      // the first 9-bit code is (48 + 152) * 2 = 400; without them it would be 396 and readers
      // would decode wrongly.
      lit_use.resize(288);
      for (int c = 0; c < 288; ++c) lit_use[c] = static_cast<std::uint8_t>(fixed_lit_length(c));
      dist_use.assign(32, 5);
    }
    const auto lit_code = assign_codes(lit_use);
    const auto dist_code = assign_codes(dist_use);
    put_bits(final_block ? 1 : 0, 1);
    put_bits(dynamic ? 2 : 1, 2);
    if (dynamic) {
      put_bits(static_cast<std::uint64_t>(hlit - 257), 5);
      put_bits(static_cast<std::uint64_t>(hdist - 1), 5);
      put_bits(static_cast<std::uint64_t>(hclen - 4), 4);
      // These lengths come first because they are needed to read the run-length coded lengths that
      // follow.
      for (int k = 0; k < hclen; ++k) put_bits(cl_len[kCodeLengthOrder[k]], 3);
      const auto cl_code = assign_codes(cl_len);
      for (const auto& r : rle) {
        put_bits(cl_code[r.symbol], cl_len[r.symbol]);
        if (const int eb = rle_extra_bits(r.symbol)) put_bits(r.extra, eb);
      }
    }
    for (const auto& [a, b] : symbols_) {
      if (b == 0) {
        put_bits(lit_code[a], lit_use[a]);
        continue;
      }
      const int lc = t.length_code[a];
      put_bits(lit_code[257 + lc], lit_use[257 + lc]);
      // Extra bits are plain numbers, not reversed. Length 20 is symbol 269 with 2 extra bits
      // holding 1; distance 100 is code 13 with 5 extra bits holding 3.
      if (kLengthExtra[lc]) put_bits(static_cast<std::uint64_t>(a - kLengthBase[lc]), kLengthExtra[lc]);
      const int dc = dist_code_of(b);
      put_bits(dist_code[dc], dist_use[dc]);
      if (kDistExtra[dc]) put_bits(static_cast<std::uint64_t>(b - kDistBase[dc]), kDistExtra[dc]);
    }
    put_bits(lit_code[kEndOfBlock], lit_use[kEndOfBlock]);
  }
  symbols_.clear();
  // The next block starts right after the bytes covered here. A byte still held by the lazy search
  // is not included and falls into that block.
  block_start_ += block_length_;
  block_length_ = 0;
}

void GzipWriter::finish() {
  if (finished_) return;
  deflate_step(true);
  emit_block(true);
  // The trailer starts on a byte boundary.
  if (bit_count_ > 0) put_bits(0, 8 - bit_count_);
  // Sending low bits first gives the little-endian order gzip uses. The length is kept modulo
  // 2^32.
  put_bits(crc_, 32);
  put_bits(total_in_ & 0xFFFFFFFFu, 32);
  finished_ = true;
}

}  // namespace lineest

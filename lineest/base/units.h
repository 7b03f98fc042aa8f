// Unit factors, one naming scheme for the whole program: k<A>Per<B> is how many
// A make one B (kMsPerS = 1000), so x_s * kMsPerS is x in ms and x_ms / kMsPerS
// is x in s. Rates follow their amounts: bytes/s * kBitsPerByte = bit/s. The
// *Int forms are the same factors as whole numbers for integer time stamps and
// counts, where the division must stay an integer one.
#pragma once

#include <cstdint>

namespace lineest {

// ---- amounts and rates ----
inline constexpr double kBitsPerByte = 8.0;
inline constexpr double kBitsPerMbit = 1e6;
inline constexpr double kBytesPerKbit = 125.0;     // kbit/s -> bytes/s
inline constexpr double kBytesPerMbit = 125000.0;  // Mbit/s -> bytes/s
inline constexpr double kKbitPerByte = 8.0 / 1000.0;  // bytes/s -> kbit/s
inline constexpr double kBytesPerKiB = 1024.0;
inline constexpr int kBytesPerKiBInt = 1024;

// ---- time ----
inline constexpr double kMsPerS = 1000.0;
inline constexpr double kUsPerS = 1e6;
inline constexpr double kNsPerS = 1e9;
inline constexpr double kUsPerMs = 1000.0;
inline constexpr double kNsPerMs = 1e6;
inline constexpr double kSPerUs = 1e-6;
inline constexpr double kSPerHour = 3600.0;
inline constexpr double kSPerDay = 86400.0;

inline constexpr std::int64_t kMsPerSInt = 1000;
inline constexpr std::int64_t kUsPerMsInt = 1000;
inline constexpr std::int64_t kNsPerUsInt = 1000;
inline constexpr std::int64_t kNsPerMsInt = 1'000'000;
inline constexpr std::int64_t kNsPerSInt = 1'000'000'000;

}  // namespace lineest

// Fuzz entry points: one plain function per parser of outside input. Each takes
// the raw bytes an attacker or a broken file could hand the program and drives
// the production parser with them; it returns 0 and must never crash, hang or
// grow memory without bound. The libFuzzer executables (TEQO_FUZZ=ON, clang)
// call them, and so does the unit test that replays every input that ever
// crashed one of them (regressions/<name>/), so they build with any compiler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace teqo_fuzz {

using FuzzFn = int (*)(const std::uint8_t* data, std::size_t size);

int fuzz_store(const std::uint8_t* data, std::size_t size);
int fuzz_settings(const std::uint8_t* data, std::size_t size);
int fuzz_window_json(const std::uint8_t* data, std::size_t size);
int fuzz_page_message(const std::uint8_t* data, std::size_t size);
int fuzz_igd(const std::uint8_t* data, std::size_t size);
int fuzz_gateway_title(const std::uint8_t* data, std::size_t size);
int fuzz_netlink(const std::uint8_t* data, std::size_t size);
int fuzz_proc_net(const std::uint8_t* data, std::size_t size);
int fuzz_epoch_record(const std::uint8_t* data, std::size_t size);
int fuzz_trace_reader(const std::uint8_t* data, std::size_t size);
int fuzz_command_line(const std::uint8_t* data, std::size_t size);
int fuzz_capture(const std::uint8_t* data, std::size_t size);
int fuzz_dump_policy(const std::uint8_t* data, std::size_t size);

struct FuzzTarget {
  const char* name;
  FuzzFn fn;
};

inline constexpr FuzzTarget kFuzzTargets[] = {
    {"store", fuzz_store},
    {"settings", fuzz_settings},
    {"window_json", fuzz_window_json},
    {"page_message", fuzz_page_message},
    {"igd", fuzz_igd},
    {"gateway_title", fuzz_gateway_title},
    {"netlink", fuzz_netlink},
    {"proc_net", fuzz_proc_net},
    {"epoch_record", fuzz_epoch_record},
    {"trace_reader", fuzz_trace_reader},
    {"command_line", fuzz_command_line},
    {"capture", fuzz_capture},
    {"dump_policy", fuzz_dump_policy},
};

// ---- helpers shared by the targets ----

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at NUL bytes into separate texts (argument lists, message series).
inline std::vector<std::string> split_at(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == separator) {
      parts.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// A private scratch folder made once per process, set as TEQO_CONFIG_DIR so file
// parsers read and write there and never in a real user's folder.
const std::string& scratch_dir();
// Replaces path's content with the bytes.
void write_scratch_file(const std::string& path, std::string_view bytes);

}  // namespace teqo_fuzz

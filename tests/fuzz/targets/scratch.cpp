/*
 * Gives fuzz targets one temporary directory per process, removed at normal exit, and a helper
 * that writes given bytes to a file.
 */
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/fuzz/fuzz_targets.h"

namespace teqo_fuzz {

const std::string& scratch_dir() {
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "teqo_fuzz_XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    setenv("TEQO_CONFIG_DIR", tmpl.c_str(), 1);
    setenv("TEQO_TEST_FORBID_REAL_CONFIG", "1", 1);
    // atexit takes a plain function pointer, so this lambda can capture nothing and finds the
    // directory through the environment variable set above.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(std::getenv("TEQO_CONFIG_DIR"), ec);
    });
    return tmpl;
  }();
  return dir;
}

void write_scratch_file(const std::string& path, std::string_view bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
  std::fclose(f);
}

}  // namespace teqo_fuzz

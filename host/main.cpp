// Program entry. The desktop widget is not wired yet: this driver answers --help.
#include <cstdio>
#include <cstring>

namespace {
constexpr const char* kUsage =
    "TeqoLedrix - the real speed of your internet line\n"
    "usage: teqo_ledrix [--help]\n";
}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  std::fputs(kUsage, stdout);
  return 0;
}

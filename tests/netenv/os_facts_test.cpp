/*
 * Checks how the system's name, kernel version, machine and locale become one line of text. The
 * os-release text is parsed into a map, which is combined with kernel facts, locale variables and
 * a root flag into one record that the line is printed from. These inputs are passed in, so the
 * cases do not depend on the machine; only the last check reads the running system.
 */
#include "lineest/netenv/os_facts.h"

#include <gtest/gtest.h>

namespace lineest {
namespace {

// /etc/os-release of Debian 12, as shipped.
constexpr const char* kDebianOsRelease = R"OS(PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"
NAME="Debian GNU/Linux"
VERSION_ID="12"
VERSION="12 (bookworm)"
VERSION_CODENAME=bookworm
ID=debian
HOME_URL="https://www.debian.org/"
)OS";

TEST(OsRelease, ParsesQuotedAndPlainValues) {
  // The comment and the line without an equals sign are skipped without spoiling the lines after
  // them. Either kind of quote is removed, and an escaped quote inside double quotes is kept as a
  // plain one.
  const auto m = os::parse_os_release(std::string(kDebianOsRelease) + "# comment\nBROKEN\nX='a b'\nY=\"q\\\"t\"\n");
  EXPECT_EQ(m.at("NAME"), "Debian GNU/Linux");
  EXPECT_EQ(m.at("VERSION_CODENAME"), "bookworm");
  EXPECT_EQ(m.at("X"), "a b");
  EXPECT_EQ(m.at("Y"), "q\"t");
  EXPECT_EQ(m.count("BROKEN"), 0u);
}

TEST(OsFacts, LineFromFacts) {
  const auto debian = os::parse_os_release(kDebianOsRelease);
  const os::KernelFacts kernel{"Linux", "6.1.0-18-amd64", "x86_64"};
  struct Case {
    const char* name;
    std::optional<os::KernelFacts> kernel;
    std::map<std::string, std::string, std::less<>> rel;
    LocaleEnv env;
    bool root;
    const char* want;
  };
  // The number after the dash in 6.1.0-18-amd64 becomes the fourth part, 6.1.0.18. A machine
  // without a short name, such as riscv64, is left out. Missing kernel facts make the whole line
  // unknown, even with the other inputs present.
  const std::vector<Case> cases = {
      {"full", kernel, debian, {"", "", "en_US.UTF-8", ""}, true,
       "os: Debian GNU/Linux 12 (6.1.0.18) x64 locale=en-US elevated"},
      {"LC_ALL wins over LANG", kernel, debian, {"de_DE.UTF-8@euro", "", "en_US.UTF-8", ""}, false,
       "os: Debian GNU/Linux 12 (6.1.0.18) x64 locale=de-DE"},
      {"no revision: three numbers", os::KernelFacts{"Linux", "6.18.0", "aarch64"}, debian, {}, false,
       "os: Debian GNU/Linux 12 (6.18.0) arm64"},
      {"codename when no version id; C locale", kernel, {{"NAME", "Foo"}, {"VERSION_CODENAME", "sid"}},
       {"C", "", "", ""}, false, "os: Foo sid (6.1.0.18) x64"},
      {"no os-release, unlisted machine", os::KernelFacts{"Linux", "5.10.3", "riscv64"}, {}, {}, false,
       "os: Linux (5.10.3)"},
      {"no kernel facts", std::nullopt, debian, {"", "", "en_US.UTF-8", ""}, true, "os: unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(os_facts_line(os_facts_from(c.kernel, c.rel, c.env, c.root)), c.want) << c.name;
  // The product name keeps the codename in brackets, which the line leaves out.
  EXPECT_EQ(os_facts_from(kernel, debian, {}, false).product_name, "Debian GNU/Linux 12 (bookworm)");
}

TEST(OsFacts, LocaleTagsAndThisSystem) {
  // The encoding is cut off and the underscore becomes a hyphen; C and POSIX name no language and
  // give an empty tag.
  EXPECT_EQ(locale_tag("pt_BR.UTF-8"), "pt-BR");
  EXPECT_EQ(locale_tag("C.UTF-8"), "");
  EXPECT_EQ(locale_tag("POSIX"), "");
  EXPECT_EQ(locale_tag("fr"), "fr");
  EXPECT_EQ(user_geo_id(), -1);
  // This machine runs a Linux kernel, so the line is never "os: unknown".
  EXPECT_NE(os_facts_line(read_os_facts()), "os: unknown");
}

}  // namespace
}  // namespace lineest

// Facts about the system the estimator runs on, and the one-line "os: "
// summary for the trace, the calibration report and the usage dumps.
//   version   = the kernel's major.minor.patch (uname), "ubr" its distribution
//               revision (the number after the first '-': 6.1.0-18-amd64 -> 18);
//   family    = the distribution's NAME (os-release), else "Linux";
//   display_version = VERSION_ID, else VERSION_CODENAME; edition = VARIANT_ID;
//   arch      = x86, arm, x64, arm64 (else empty); locale = language-region tag
//               of LC_ALL or LANG; elevated = running with root's user id.
// Read afresh on each request; every missing value is empty, 0 or false, and
// the line shrinks to fewer pieces or to "os: unknown".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lineest/os/system_facts.h"

namespace lineest {

struct OsFacts {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t build = 0;
  std::uint32_t ubr = 0;
  std::string display_version;
  std::string edition_id;
  std::string product_name;       // PRETTY_NAME; read, not part of the line
  std::string installation_type;  // no Linux counterpart: stays empty
  std::string arch;
  std::string locale;
  bool elevated = false;
  std::string family;             // the distribution's name
};

// The locale environment the facts read (tests pass their own).
struct LocaleEnv {
  std::string lc_all;
  std::string lc_messages;
  std::string lang;
  std::string language;  // GNU LANGUAGE priority list ("de:en")
  static LocaleEnv from_process();
};

[[nodiscard]] OsFacts os_facts_from(const std::optional<os::KernelFacts>& kernel,
                                    const std::map<std::string, std::string, std::less<>>& os_release,
                                    const LocaleEnv& env, bool root);
[[nodiscard]] OsFacts read_os_facts();
[[nodiscard]] std::string os_facts_line(const OsFacts& facts);

// "os: " + facts of the running system, or "os: unknown".
std::string os_facts_line_now();
[[nodiscard]] std::string os_family_name(const OsFacts& facts);
// A value of the distribution's os-release; empty on any failure.
[[nodiscard]] std::string read_current_version_value(std::string_view name);
// "en_US.UTF-8@euro" -> "en-US"; empty for "C", "POSIX" or an empty text.
[[nodiscard]] std::string locale_tag(std::string_view posix_locale);
// The territory of the user's locale ("US"); empty when the locale names none.
[[nodiscard]] std::string user_country_iso2();
// The platform's numeric nation identifier: Linux has none, so always -1 (not available).
[[nodiscard]] int user_geo_id();
// The tag of the user's display language; empty when none is set.
[[nodiscard]] std::string ui_language_tag();

}  // namespace lineest

/*
 * Gathers kernel, distribution, locale and root facts into one OsFacts record and renders it as a
 * single line. The system reads sit in thin wrappers that hand their results to os_facts_from,
 * which only parses and copies its arguments, so it can be run on made-up input. Nothing is cached
 * between calls. The language and country queries bypass the record and read the environment
 * themselves, sharing locale_tag with it.
 */
#include "lineest/netenv/os_facts.h"

#include <cstdio>
#include <cstdlib>

#include "lineest/os/env.h"

namespace lineest {
namespace {

constexpr int kNoGeoId = -1;

// Leading decimal number of text at pos; advances pos past it.
std::uint32_t read_number(std::string_view text, std::size_t& pos) {
  // With no digit at pos the result is 0 and pos stays put, so a missing number and a real 0 look
  // alike to the caller.
  std::uint32_t v = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') v = v * 10 + static_cast<std::uint32_t>(text[pos++] - '0');
  return v;
}

std::string arch_name(std::string_view machine) {
  if (machine == "x86_64" || machine == "amd64") return "x64";
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") return "x86";  // i386 .. i686
  // Must come after the arm64 test, since "arm64" starts with "arm" too; "armv7l" ends up here.
  if (machine.rfind("arm", 0) == 0) return "arm";
  return {};
}

// The map's transparent comparator (std::less<>) lets find take the string_view without building a
// std::string.
std::string value_of(const std::map<std::string, std::string, std::less<>>& m, std::string_view key) {
  const auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

std::string env_or_empty(const char* name) { return os::env_value(name).value_or(""); }

// The user's default locale: LC_ALL overrides LANG.
std::string user_locale(const LocaleEnv& env) { return !env.lc_all.empty() ? env.lc_all : env.lang; }

}  // namespace

LocaleEnv LocaleEnv::from_process() {
  return {env_or_empty("LC_ALL"), env_or_empty("LC_MESSAGES"), env_or_empty("LANG"), env_or_empty("LANGUAGE")};
}

std::string locale_tag(std::string_view posix) {
  // The suffix goes first so that "C.UTF-8" is reduced to "C" and caught by the test below.
  posix = posix.substr(0, posix.find_first_of(".@"));
  if (posix.empty() || posix == "C" || posix == "POSIX") return {};
  std::string out(posix);
  for (char& c : out)
    if (c == '_') c = '-';
  return out;
}

OsFacts os_facts_from(const std::optional<os::KernelFacts>& kernel,
                      const std::map<std::string, std::string, std::less<>>& rel, const LocaleEnv& env, bool root) {
  OsFacts f;
  if (kernel) {
    const std::string_view r = kernel->release;
    std::size_t pos = 0;
    f.major = read_number(r, pos);
    // Each dot is looked for exactly where the previous number stopped, and ++pos steps over it;
    // "6.1-rc3" stops at the dash, so build stays 0.
    if (pos < r.size() && r[pos] == '.') f.minor = read_number(r, ++pos);
    if (pos < r.size() && r[pos] == '.') f.build = read_number(r, ++pos);
    // Searched from the start of the release, independent of pos. A first dash followed by a
    // letter, as in "6.6.8-arch1-1", leaves ubr 0.
    if (const auto dash = r.find('-'); dash != std::string_view::npos) {
      std::size_t p = dash + 1;
      f.ubr = read_number(r, p);
    }
    f.arch = arch_name(kernel->machine);
  }
  f.family = value_of(rel, "NAME");
  f.display_version = value_of(rel, "VERSION_ID");
  if (f.display_version.empty()) f.display_version = value_of(rel, "VERSION_CODENAME");
  f.edition_id = value_of(rel, "VARIANT_ID");
  f.product_name = value_of(rel, "PRETTY_NAME");
  f.locale = locale_tag(user_locale(env));
  f.elevated = root;
  return f;
}

OsFacts read_os_facts() {
  return os_facts_from(os::read_kernel_facts(), os::read_os_release(), LocaleEnv::from_process(),
                       os::process_is_root());
}

std::string os_family_name(const OsFacts& f) { return f.family.empty() ? "Linux" : f.family; }

std::string os_facts_line(const OsFacts& f) {
  // A kernel version always has a major number; patch level 0 is an ordinary release.
  if (f.major == 0) return "os: unknown";
  std::string line = "os: " + os_family_name(f);
  if (!f.display_version.empty()) line += " " + f.display_version;
  char version[64];
  // A ubr of 0 counts as absent and drops the fourth number. Four ten-digit values with
  // punctuation take 46 characters, so the buffer holds any result.
  if (f.ubr > 0) std::snprintf(version, sizeof version, " (%u.%u.%u.%u)", f.major, f.minor, f.build, f.ubr);
  else std::snprintf(version, sizeof version, " (%u.%u.%u)", f.major, f.minor, f.build);
  line += version;
  for (const std::string* piece : {&f.edition_id, &f.installation_type, &f.arch})
    if (!piece->empty()) line += " " + *piece;
  if (!f.locale.empty()) line += " locale=" + f.locale;
  if (f.elevated) line += " elevated";
  return line;
}

std::string read_current_version_value(std::string_view name) { return value_of(os::read_os_release(), name); }

std::string user_country_iso2() {
  const std::string tag = locale_tag(user_locale(LocaleEnv::from_process()));
  const auto dash = tag.find('-');
  if (dash == std::string::npos) return {};
  const std::string region = tag.substr(dash + 1);
  // Only a two-character remainder passes: "es_419" becomes "es-419" and yields an empty string.
  return region.size() == 2 ? region : std::string();
}

int user_geo_id() { return kNoGeoId; }

std::string ui_language_tag() {
  const LocaleEnv env = LocaleEnv::from_process();
  if (!env.language.empty()) {
    // Only the first entry of the list is tried; if it gives no tag, as "C" does, the locale
    // variables decide.
    const std::string first = env.language.substr(0, env.language.find(':'));
    if (const std::string tag = locale_tag(first); !tag.empty()) return tag;
  }
  // A value without a tag falls through to the next variable, whereas user_locale stops at a
  // non-empty LC_ALL even when it is "C".
  for (const std::string* v : {&env.lc_all, &env.lc_messages, &env.lang})
    if (const std::string tag = locale_tag(*v); !tag.empty()) return tag;
  return {};
}

std::string os_facts_line_now() { return os_facts_line(read_os_facts()); }

}  // namespace lineest

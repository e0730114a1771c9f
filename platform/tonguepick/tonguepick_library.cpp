// The "GetLCID" export of our stand-in for the platform's language-selection
// library: the language of the user's locale (LC_ALL, LC_MESSAGES, then LANG,
// the first that is set), among the languages the product is offered in;
// English (United States) for any other.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

struct Language {
  std::string_view prefix;  // "de_DE", matched at the start of the locale
  std::uint32_t lcid;
};

constexpr std::array<Language, 12> kLanguages{{
    {"en_US", 1033}, {"en_GB", 2057}, {"de_DE", 1031}, {"fr_FR", 1036}, {"fr_CA", 3084}, {"es_ES", 3082},
    {"it_IT", 1040}, {"nl_NL", 1043}, {"pt_BR", 1046}, {"ja_JP", 1041}, {"sv_SE", 1053}, {"da_DK", 1030},
}};
constexpr std::uint32_t kEnglishUs = 1033;

}  // namespace

extern "C" __attribute__((visibility("default"))) int GetLCID(std::uint32_t* lcid) {
  if (lcid == nullptr) return 1;
  *lcid = kEnglishUs;
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') continue;
    const std::string_view locale(value);
    for (const Language& language : kLanguages) {
      if (locale.starts_with(language.prefix)) *lcid = language.lcid;
    }
    break;
  }
  return 0;
}

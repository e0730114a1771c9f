#include "sockfilter/core/list_matching.h"

#include <algorithm>

#include "core/service/content/search_terms.h"
#include "platform/text/codec.h"

namespace sockfilter {
namespace {

constexpr std::size_t kNone = std::wstring_view::npos;
constexpr std::size_t kLongValue = 500;
constexpr std::size_t kValueSide = 200;
constexpr std::size_t kTextWindow = 100;

std::wstring Lowered(std::wstring_view text) {
  std::wstring out(text);
  for (wchar_t& c : out) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// How many of `words` stand in order in `text` within `window` characters
// of the first, and where the first stands (kNone when it does not).
std::pair<std::size_t, std::size_t> CountInWindow(std::wstring_view text, const std::vector<std::wstring>& words,
                                                  std::size_t window) {
  // Where each word stands last: a word not found within the window stands
  // beyond it when it stands later at all, else it is missing.
  std::vector<std::size_t> last(words.size());
  for (std::size_t i = 0; i < words.size(); ++i) last[i] = text.rfind(words[i]);
  std::size_t start = 1;
  for (;;) {
    const std::size_t first = text.find(words[0], start);
    if (first == kNone) return {0, kNone};
    std::size_t count = 1;
    std::size_t previous = first;
    bool again = false;
    for (std::size_t i = 1; i < words.size(); ++i) {
      const std::size_t limit = std::min(text.size(), first + window + words[i].size());
      const std::size_t found = text.substr(0, limit).find(words[i], previous + 1);
      if (found != kNone) {
        ++count;
        previous = found;
        continue;
      }
      if (last[i] != kNone && last[i] > previous) {
        again = true;
        break;
      }
      return {count, first};
    }
    if (!again) return {count, first};
    start = first + 1;
  }
}

// A cut of a value that would leave a "%" escape's first one or two
// characters on one side moves back to the "%".
std::size_t CutBeforeEscape(std::wstring_view value, std::size_t at) {
  if (at >= 1 && value[at - 1] == L'%') return at - 1;
  if (at >= 2 && value[at - 2] == L'%') return at - 2;
  return at;
}

// The search's query parameters without those for which `drop` holds.
template <typename Drop>
std::wstring WithoutParameters(std::wstring_view url, Drop&& drop, std::size_t& removed) {
  removed = 0;
  const std::size_t question = url.find(L'?');
  if (question == kNone) return std::wstring(url);
  std::wstring out(url.substr(0, question));
  std::wstring_view query = url.substr(question + 1);
  std::wstring_view fragment;
  if (const std::size_t hash = query.find(L'#'); hash != kNone) {
    fragment = query.substr(hash);
    query = query.substr(0, hash);
  }
  char separator = '?';
  for (std::size_t at = 0; at <= query.size();) {
    std::size_t end = query.find(L'&', at);
    if (end == kNone) end = query.size();
    const std::wstring_view parameter = query.substr(at, end - at);
    if (drop(parameter)) {
      ++removed;
    } else if (!parameter.empty() || end < query.size()) {
      out += static_cast<wchar_t>(separator);
      out += parameter;
      separator = '&';
    }
    at = end + 1;
  }
  out += fragment;
  return out;
}

std::wstring WithoutParameter(std::wstring_view url, std::wstring_view name, std::size_t& removed) {
  return WithoutParameters(
      url, [&](std::wstring_view parameter) { return parameter.substr(0, parameter.find(L'=')) == name; }, removed);
}

std::wstring WithoutParameterValue(std::wstring_view url, std::wstring_view whole, std::size_t& removed) {
  return WithoutParameters(
      url, [&](std::wstring_view parameter) { return parameter == whole; }, removed);
}

}  // namespace

std::optional<TermHit> MatchKeywords(const KeywordList& list, std::wstring_view text) {
  if (list.empty()) return std::nullopt;
  const std::wstring lowered = Lowered(text);
  for (const std::wstring& word : list.words) {
    const std::size_t at = lowered.find(word);
    if (at != kNone) return TermHit{word, at};
  }
  for (const KeywordPhrase& phrase : list.phrases) {
    std::size_t firstFound = kNone;
    bool all = true;
    for (const std::wstring& word : phrase.words) {
      const std::size_t at = lowered.find(word);
      if (at == kNone) {
        all = false;
        break;
      }
      if (firstFound == kNone) firstFound = at;
    }
    if (all) return TermHit{phrase.text, firstFound};
  }
  return std::nullopt;
}

std::vector<PrivacyHit> MatchPrivacyData(const UserLists& lists, std::wstring_view text) {
  std::vector<PrivacyHit> hits;
  if (lists.privacyItems.empty()) return hits;
  const std::wstring lowered = Lowered(text);
  for (const PrivacyItem& item : lists.privacyItems) {
    std::size_t window = 0;
    if (item.mode == 1 || item.mode == 3) {
      window = kTextWindow;
    } else if (item.mode == 2) {
      window = item.text.size() + (item.text.size() + 1) / 2;
    } else {
      continue;
    }
    const auto [count, first] = CountInWindow(lowered, item.words, window);
    const bool match = item.mode == 3 ? count * 100 / item.words.size() >= 60 : count == item.words.size();
    if (match && first != kNone) hits.push_back({item.text, FieldValue(text, first)});
  }
  if (const std::optional<TermHit> hit = MatchKeywords(lists.privacyWords, text)) {
    hits.push_back({hit->term, FieldValue(text, hit->position)});
  }
  return hits;
}

std::wstring FieldValue(std::wstring_view text, std::size_t position) {
  position = std::min(position, text.size());
  std::wstring_view value;
  std::size_t at = 0;
  const std::size_t amp = text.find(L'&', position);
  const std::wstring_view part = amp != kNone ? text.substr(0, amp) : text;
  const std::size_t equals = part.rfind(L'=');
  if (equals == kNone) {
    value = part;
    at = amp != kNone ? 0 : position;
  } else {
    value = part.substr(equals + 1);
    at = position > equals ? position - equals - 1 : 0;
  }
  at = std::min(at, value.size());
  if (value.size() <= kLongValue) return std::wstring(value);
  std::size_t from = at > kValueSide ? CutBeforeEscape(value, at - kValueSide) : 0;
  std::size_t to = std::min(value.size(), at + kValueSide);
  if (to < value.size()) to = CutBeforeEscape(value, to);
  std::wstring out;
  if (from > 0) out += L"...";
  out += value.substr(from, to - from);
  if (to < value.size()) out += L"...";
  return out;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = HexValue(text[i + 1]);
      const int low = HexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::wstring PercentDecodeWide(std::wstring_view text) {
  return platform::text::Utf8ToWide(PercentDecode(platform::text::WideToUtf8(text)));
}

std::wstring_view UrlHost(std::wstring_view url) {
  const std::size_t scheme = url.find(L"://");
  if (scheme == kNone) return url;
  const std::wstring_view rest = url.substr(scheme + 3);
  const std::size_t slash = rest.find(L'/');
  return slash == kNone ? url : rest.substr(0, slash);
}

SearchEnginePages DefaultSearchEnginePages() {
  return SearchEnginePages{core::service::kDefaultSearchSuggestHost, core::service::kDefaultSearchEngineDomain,
                           L"/setprefs"};
}

std::optional<std::wstring> SafeSearchUrl(const std::vector<SearchTerm>& terms, std::wstring_view url,
                                          const SearchEnginePages& pages) {
  if (terms.empty() || url.empty()) return std::nullopt;
  if (!pages.suggestHost.empty() && url.find(pages.suggestHost) != kNone) return std::nullopt;
  if (!pages.domain.empty() && url.find(pages.domain) != kNone &&
      (url.find(L"/aclk?") != kNone || url.find(L"/url") != kNone)) {
    return std::nullopt;
  }
  const std::wstring_view host = UrlHost(url);
  const auto term =
      std::find_if(terms.begin(), terms.end(), [&](const SearchTerm& t) { return host.find(t.hostPattern) != kNone; });
  if (term == terms.end() || !term->enforce || term->safeParameter.empty()) return std::nullopt;
  if (url.find(L'?') == kNone || url.find(term->queryPrefix) == kNone) return std::nullopt;
  if (!pages.preferencesPath.empty() && url.find(pages.preferencesPath) != kNone) return std::nullopt;
  const std::wstring_view name = std::wstring_view(term->safeParameter).substr(0, term->safeParameter.find(L'='));
  std::size_t removed = 0;
  std::wstring cleaned = WithoutParameter(url, name, removed);
  // Safe already: the one parameter of its name is the wanted one.
  if (removed == 1) {
    std::size_t exact = 0;
    WithoutParameterValue(url, term->safeParameter, exact);
    if (exact == 1) return std::nullopt;
  }
  const std::size_t prefix = cleaned.find(term->queryPrefix);
  if (prefix == kNone) return std::nullopt;  // the search words were the safe parameter's own
  const std::size_t amp = cleaned.find(L'&', prefix);
  const std::wstring insert = L"&" + term->safeParameter;
  if (amp == kNone) {
    cleaned += insert;
  } else {
    cleaned.insert(amp, insert);
  }
  return cleaned;
}

}  // namespace sockfilter

#include "core/service/content/search_terms.h"

#include "core/service/client/answer_wait.h"
#include "core/service/helpers/core_text.h"

namespace core::service {
namespace {

constexpr wchar_t kItemEnd = L'\u00FF';
constexpr std::size_t kHostStart = 7;  // after "http://"

bool Holds(std::wstring_view text, std::wstring_view part) { return text.find(part) != std::wstring_view::npos; }

// The third field as a number (a sign and digits; anything else is 0).
bool IsOne(std::wstring_view field) {
  while (!field.empty() && field.front() == L' ') field.remove_prefix(1);
  if (!field.empty() && field.front() == L'+') field.remove_prefix(1);
  while (field.size() > 1 && field.front() == L'0') field.remove_prefix(1);
  return field.starts_with(L"1") && (field.size() == 1 || field[1] < L'0' || field[1] > L'9');
}

bool ReadCriterion(std::wstring_view item, SearchTermCriterion& criterion) {
  const std::size_t first = item.find(L',');
  if (first == std::wstring_view::npos) return false;
  const std::size_t second = item.find(L',', first + 1);
  if (second == std::wstring_view::npos) return false;
  const std::size_t third = item.find(L',', second + 1);
  if (third == std::wstring_view::npos) return false;
  criterion.host.assign(item.substr(0, first));
  const std::wstring_view field = item.substr(first + 1, second - first - 1);
  criterion.searchPrefix.assign(field.substr(0, field.find(L"%s")));
  criterion.flag = IsOne(item.substr(second + 1, third - second - 1));
  criterion.safeParameter.assign(item.substr(third + 1));
  const std::size_t equals = criterion.safeParameter.find(L'=');
  criterion.safeName = equals == std::wstring::npos ? std::wstring() : criterion.safeParameter.substr(0, equals);
  // An empty host or prefix would be found in every URL.
  return !criterion.host.empty() && !criterion.searchPrefix.empty();
}

}  // namespace

void SearchTermList::Parse(std::wstring_view answer) {
  m_criteria.clear();
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = answer.find(kItemEnd, begin);
    if (end == std::wstring_view::npos) return;
    SearchTermCriterion criterion;
    if (ReadCriterion(answer.substr(begin, end - begin), criterion)) m_criteria.push_back(std::move(criterion));
    begin = end + 1;
  }
}

bool SearchTermList::Fetch(IClientQuery& client) {
  m_criteria.clear();
  std::wstring answer;
  if (WaitForClientAnswer(client, L"PX:fetchsearchterms", answer) != ClientAnswer_Answered) return false;
  Parse(answer);
  return true;
}

std::optional<std::wstring> SearchTermList::RewriteSearchURL(std::wstring_view url) const {
  std::optional<std::wstring> rewritten = RewriteOnce(url);
  // The browser asks for the rewritten URL next; were that rewritten again
  // (a URL holding the safe name outside its query, say), it would be
  // redirected for ever.
  if (rewritten && RewriteOnce(*rewritten)) return std::nullopt;
  return rewritten;
}

std::optional<std::wstring> SearchTermList::RewriteOnce(std::wstring_view url) const {
  if (m_criteria.empty()) return std::nullopt;
  if (!m_rules.suggestHost.empty() && Holds(url, m_rules.suggestHost)) return std::nullopt;
  const bool engineDomain = !m_rules.domain.empty() && Holds(url, m_rules.domain);
  if (engineDomain && (Holds(url, L"/aclk?") || Holds(url, L"/url"))) return std::nullopt;

  const std::wstring host = GetSearchURLHost(url);
  const SearchTermCriterion* chosen = nullptr;
  for (const SearchTermCriterion& criterion : m_criteria) {
    if (Holds(host, criterion.host)) {
      chosen = &criterion;
      break;
    }
  }
  if (chosen == nullptr || chosen->safeParameter.empty()) return std::nullopt;
  if (!HasQueryOrFragment(url)) return std::nullopt;
  std::wstring work(url);
  if (chosen->safeName.empty()) {
    // A parameter without a value: present or not, nothing to take out.
    if (Holds(work, L"&" + chosen->safeParameter)) return std::nullopt;
  } else if (!StripSafeParameter(work, *chosen)) {
    return std::nullopt;
  }
  const std::size_t prefix = work.find(chosen->searchPrefix);
  if (prefix == std::wstring::npos) return std::nullopt;
  if (engineDomain && Holds(work, m_rules.domain + L"/setprefs")) return std::nullopt;

  const std::wstring added = L"&" + chosen->safeParameter;
  const std::size_t amp = work.find(L'&', prefix);
  if (amp == std::wstring::npos) return work + added;
  return work.substr(0, amp) + added + work.substr(amp);
}

std::wstring GetSearchURLHost(std::wstring_view url) {
  if (Holds(url, L"http://") && url.size() > kHostStart) {
    const std::size_t slash = url.find(L'/', kHostStart);
    if (slash != std::wstring_view::npos) return std::wstring(url.substr(kHostStart, slash - kHostStart));
  }
  return std::wstring(url);
}

bool HasQueryOrFragment(std::wstring_view url) { return Holds(url, L"?") || Holds(url, L"#"); }

bool StripSafeParameter(std::wstring& url, const SearchTermCriterion& criterion) {
  const std::wstring named = criterion.safeName + L"=";
  // The query (or fragment) begins after the first "?" or "#", whichever
  // comes first; a safe parameter anywhere in it counts, the first one too,
  // so that none is left beside the one the engine is given.
  const std::size_t split = url.find_first_of(L"?#");
  if (split == std::wstring::npos) return false;
  std::vector<std::wstring> pieces;
  Tokenize(std::wstring_view(url).substr(split + 1), L"&", pieces);
  std::size_t count = 0;
  bool wanted = false;
  for (const std::wstring& piece : pieces) {
    if (!piece.starts_with(named)) continue;
    ++count;
    wanted = piece == criterion.safeParameter;
  }
  if (count == 0) return true;
  if (count == 1 && wanted) return false;
  std::wstring rebuilt = url.substr(0, split + 1);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].starts_with(named)) continue;
    rebuilt += pieces[i];
    if (i + 1 < pieces.size()) rebuilt += L'&';
  }
  url = std::move(rebuilt);
  return true;
}

}  // namespace core::service

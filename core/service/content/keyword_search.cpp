#include "core/service/content/keyword_search.h"

#include <limits>

#include "common/text/compare.h"
#include "core/service/content/privacy_excerpt.h"
#include "core/service/client/answer_wait.h"

namespace core::service {
namespace {

void FileTerm(KeywordTerms& terms, std::wstring_view item) {
  if (item.find(L' ') == std::wstring_view::npos) {
    terms.AddWord(item);
  } else {
    terms.AddPhrase(item);
  }
}

}  // namespace

void CKeywordSearch::FileBadWordList(std::wstring_view answer) {
  ForEachListItem(answer, [&](std::wstring_view item) { FileTerm(m_bad, item); });
}

void CKeywordSearch::FilePrivacyDataList(std::wstring_view answer) {
  ForEachListItem(answer, [&](std::wstring_view item) {
    const std::size_t mark = item.find(kPrivacyModeMark);
    if (mark == std::wstring_view::npos) {
      FileTerm(m_privacy, item);
      return;
    }
    if (auto made = PrivacyDataItem::Make(item.substr(0, mark), ReadListMode(item.substr(mark + 1)))) {
      m_items.push_back(std::move(*made));
    }
  });
}

void CKeywordSearch::Build() {
  m_bad.Build();
  m_privacy.Build();
  m_itemSearch = PrivacyItemSearch(m_items);
}

bool CKeywordSearch::FetchLists(IClientQuery& client) {
  *this = CKeywordSearch();
  bool complete = false;
  std::wstring answer;
  if (WaitForClientAnswer(client, L"PX:fetchbadwords", answer) == ClientAnswer_Answered) {
    FileBadWordList(answer);
    answer.clear();
    if (WaitForClientAnswer(client, L"PX:fetchprivacydata", answer) == ClientAnswer_Answered) {
      FilePrivacyDataList(answer);
      complete = true;
    }
  }
  Build();
  return complete;
}

CKeywordSearch CKeywordSearch::FromAnswers(std::wstring_view badWords, std::wstring_view privacyData) {
  CKeywordSearch search;
  search.FileBadWordList(badWords);
  search.FilePrivacyDataList(privacyData);
  search.Build();
  return search;
}

std::optional<TermHit> CKeywordSearch::FindTerm(const KeywordTerms& terms, std::wstring_view text) {
  return terms.Find(text);
}

bool CKeywordSearch::DoesPrivacyDataOccur(std::wstring_view text, std::vector<PrivacyHit>& hits) const {
  if (m_items.empty()) return false;
  const std::size_t before = hits.size();
  const std::wstring lowered = common::text::ToLowerCopy(text);
  for (const std::size_t index : m_itemSearch.Occurring(lowered)) hits.push_back(PrivacyHit{m_items[index].text, {}});
  if (const auto hit = FindTerm(m_privacy, lowered)) {
    hits.push_back(PrivacyHit{hit->term, MakePrivacyExcerpt(text, hit->position)});
  }
  return hits.size() > before;
}

}  // namespace core::service

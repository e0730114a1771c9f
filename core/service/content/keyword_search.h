// CKeywordSearch: the user's two keyword lists for one filter, as the
// client keeps them: bad words and phrases, which block a URL that holds
// them, and private data (privacy words, phrases and items), whose
// appearance in a URL or a posted form is reported to the client. One
// object is one snapshot: it is filled and built, then only read (by any
// number of threads at once).
//
// List texts, as the client answers "PX:fetchbadwords" and
// "PX:fetchprivacydata": items each ended by U+00FF (text after the last one
// is ignored). A bad-word item without a blank is a word, with one a phrase.
// A privacy item holding U+00FD is a PrivacyDataItem (its text, U+00FD, its
// mode in decimal); otherwise it is a privacy word or phrase by the same
// blank rule. An empty item, which would be found in every text, is left
// out.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/service/content/keyword_terms.h"
#include "core/service/content/list_items.h"
#include "core/service/content/privacy_data_item.h"
#include "core/service/content/privacy_item_search.h"

namespace core::service {

class IClientQuery;


// A private datum found in a text: the item's text, or the privacy word or
// phrase with the form value around it (empty for items).
struct PrivacyHit {
  std::wstring text;
  std::wstring excerpt;
};

class CKeywordSearch {
 public:
  // Files every item of a list answer (before Build).
  void FileBadWordList(std::wstring_view answer);
  void FilePrivacyDataList(std::wstring_view answer);
  // Makes the filed lists searchable; call once, after the filing.
  void Build();

  // Empties the lists, asks "PX:fetchbadwords" and then
  // "PX:fetchprivacydata", files each answer, and builds. A question without
  // an answer stops there (a failed first one leaves every list empty and
  // the second is not asked). False when a question failed.
  bool FetchLists(IClientQuery& client);

  // The lists of two answers, built (for tests and the fuzz target).
  static CKeywordSearch FromAnswers(std::wstring_view badWords, std::wstring_view privacyData);

  // The first word, else phrase, of `terms` in `text` (KeywordTerms::Find).
  static std::optional<TermHit> FindTerm(const KeywordTerms& terms, std::wstring_view text);
  std::optional<TermHit> FindBadWord(std::wstring_view text) const { return FindTerm(m_bad, text); }

  // Adds a hit for every privacy item that occurs in `text` (in item order,
  // without excerpt), then one for the first privacy word or phrase, with
  // the form value around it. Nothing is searched, not even the privacy
  // words, when there are no privacy items. True when a hit was added.
  bool DoesPrivacyDataOccur(std::wstring_view text, std::vector<PrivacyHit>& hits) const;

  const KeywordTerms& BadTerms() const { return m_bad; }
  const KeywordTerms& PrivacyTerms() const { return m_privacy; }
  const std::vector<PrivacyDataItem>& PrivacyItems() const { return m_items; }

 private:
  KeywordTerms m_bad;
  KeywordTerms m_privacy;
  std::vector<PrivacyDataItem> m_items;
  PrivacyItemSearch m_itemSearch;
};

}  // namespace core::service

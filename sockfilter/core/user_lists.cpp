#include "sockfilter/core/user_lists.h"

#include <algorithm>

#include "core/service/content/list_items.h"
#include "core/service/content/text_pieces.h"
#include "platform/text/ascii_case.h"

namespace sockfilter {
namespace {

using core::service::ForEachListItem;

using platform::text::StartsWithNoCase;

}  // namespace

void KeywordList::File(std::wstring_view item) {
  if (item.empty()) return;
  if (item.find(L' ') == std::wstring_view::npos) {
    if (std::find(words.begin(), words.end(), item) == words.end()) words.emplace_back(item);
    return;
  }
  KeywordPhrase phrase{std::wstring(item), core::service::SplitAtBlanks(item)};
  if (!phrase.words.empty()) phrases.push_back(std::move(phrase));
}

void UserLists::FileBadWords(std::wstring_view list) {
  ForEachListItem(list, [&](std::wstring_view item) { badWords.File(item); });
}

void UserLists::FilePrivacyData(std::wstring_view list) {
  ForEachListItem(list, [&](std::wstring_view item) {
    const std::size_t mark = item.find(core::service::kPrivacyModeMark);
    if (mark == std::wstring_view::npos) {
      privacyWords.File(item);
      return;
    }
    PrivacyItem privacy{std::wstring(item.substr(0, mark)), core::service::ReadListMode(item.substr(mark + 1)), {}};
    if (privacy.mode == 2) {
      for (wchar_t c : privacy.text) privacy.words.emplace_back(1, c);
    } else {
      privacy.words = core::service::SplitAtBlanks(privacy.text);
    }
    // An item without a word would be found in every text.
    if (!privacy.words.empty()) privacyItems.push_back(std::move(privacy));
  });
}

void UserLists::FileEmailClients(std::wstring_view list) {
  ForEachListItem(list, [&](std::wstring_view item) {
    if (!item.empty()) emailClients.emplace_back(item);
  });
}

void UserLists::FileSearchTerms(std::wstring_view list) {
  ForEachListItem(list, [&](std::wstring_view item) {
    const std::size_t first = item.find(L',');
    if (first == std::wstring_view::npos) return;
    const std::size_t second = item.find(L',', first + 1);
    if (second == std::wstring_view::npos) return;
    const std::size_t third = item.find(L',', second + 1);
    if (third == std::wstring_view::npos) return;
    SearchTerm term;
    term.hostPattern.assign(item.substr(0, first));
    const std::wstring_view prefix = item.substr(first + 1, second - first - 1);
    term.queryPrefix.assign(prefix.substr(0, prefix.find(L"%s")));
    term.enforce = core::service::ReadListMode(item.substr(second + 1, third - second - 1)) == 1;
    term.safeParameter.assign(item.substr(third + 1));
    if (term.hostPattern.empty() || term.queryPrefix.empty()) return;
    searchTerms.push_back(std::move(term));
  });
}

std::wstring_view ListFilePath(std::wstring_view answer) {
  if (!StartsWithNoCase(answer, std::wstring_view(L"PX:file "))) return {};
  const std::wstring_view rest = answer.substr(8);
  return rest.substr(0, rest.find(L'!'));
}

UserLists FetchUserLists(ClientQuestions& client, const ListFileReader& readFile) {
  UserLists lists;
  // Lists come only from a client that is there; else they stay empty.
  if (!client.Reachable()) return lists;
  std::wstring answer;
  const auto fileList = [&](const wchar_t* question) -> std::wstring {
    if (client.MakeRequest(question, answer) != RequestResult::Answered) return {};
    const std::wstring_view path = ListFilePath(answer);
    return path.empty() ? std::wstring() : readFile(path);
  };
  lists.FileBadWords(fileList(L"PX:fetchbadwords"));
  lists.FilePrivacyData(fileList(L"PX:fetchprivacydata"));
  if (client.MakeRequest(L"PX:fetchemailclients", answer) == RequestResult::Answered &&
      StartsWithNoCase(std::wstring_view(answer), std::wstring_view(L"PX:list "))) {
    lists.FileEmailClients(std::wstring_view(answer).substr(8));
  }
  lists.FileSearchTerms(fileList(L"PX:fetchsearchterms"));
  return lists;
}

}  // namespace sockfilter

// The user's lists that a filtered program matches by itself, without
// asking: bad words (tested against every requested URL), privacy data
// (tested against posted bodies), the names of e-mail programs, and the
// search engines whose searches are held to safe search. One object is one
// snapshot: filled once, then only read, by any number of threads.
//
// The client hands each list over in a list-transfer file ("PX:file
// <path>"; the e-mail programs as "PX:list <items>"); items are read as the
// core reads them (core/service/content/list_items.h). Limits of this
// filter: a list file of at most kMaxListFileBytes, a search-term item's
// fields as written.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sockfilter/core/client_link.h"

namespace sockfilter {

struct KeywordPhrase {
  std::wstring text;
  std::vector<std::wstring> words;  // split at blanks, empty pieces left out
};

// A word list and a phrase list (bad words, or privacy words).
struct KeywordList {
  std::vector<std::wstring> words;  // no blanks; each once
  std::vector<KeywordPhrase> phrases;

  // An item with a blank is a phrase, else a word; an empty one (found in
  // every text) and a phrase of blanks are left out.
  void File(std::wstring_view item);
  bool empty() const { return words.empty() && phrases.empty(); }
};

struct PrivacyItem {
  std::wstring text;
  std::int32_t mode = 0;
  std::vector<std::wstring> words;  // mode 2: each character; else split at blanks
};

struct SearchTerm {
  std::wstring hostPattern;
  std::wstring queryPrefix;  // cut at its first "%s"
  bool enforce = false;
  std::wstring safeParameter;  // "name=value"
};

class UserLists {
 public:
  static constexpr std::size_t kMaxListFileBytes = 4u << 20;

  KeywordList badWords;
  KeywordList privacyWords;
  std::vector<PrivacyItem> privacyItems;
  std::vector<std::wstring> emailClients;
  std::vector<SearchTerm> searchTerms;

  void FileBadWords(std::wstring_view list);
  void FilePrivacyData(std::wstring_view list);
  // The items after "PX:list ".
  void FileEmailClients(std::wstring_view list);
  // Items "host,prefix,flag,safe parameter"; one with fewer than three
  // commas, or an empty host or prefix (which would fit every URL), is left
  // out.
  void FileSearchTerms(std::wstring_view list);
};

// Reads a list-transfer file and deletes it: its text (UTF-16LE), or empty
// when it cannot be read.
using ListFileReader = std::function<std::wstring(std::wstring_view path)>;

// Asks the client for every list, in the order the filter loads them:
// "PX:fetchbadwords", "PX:fetchprivacydata", "PX:fetchemailclients",
// "PX:fetchsearchterms". A list whose answer is missing or of another form
// stays empty; all stay empty while the client cannot be reached.
UserLists FetchUserLists(ClientQuestions& client, const ListFileReader& readFile);

// The path of a "PX:file <path>!..." answer: from the ninth character up to
// the first "!" (empty when the answer is no file answer).
std::wstring_view ListFilePath(std::wstring_view answer);

}  // namespace sockfilter

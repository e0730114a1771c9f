#include "core/service/content/keyword_terms.h"

#include "core/service/content/text_pieces.h"

namespace core::service {

std::size_t KeywordTerms::PatternOf(const std::wstring& text) {
  const auto [it, added] = patternIds_.emplace(text, patterns_.size());
  if (added) patterns_.push_back(text);
  return it->second;
}

void KeywordTerms::AddWord(std::wstring_view word) {
  if (word.empty()) return;
  std::wstring text(word);
  if (!wordSet_.insert(text).second) return;
  wordPatterns_.push_back(PatternOf(text));
  words_.push_back(std::move(text));
}

void KeywordTerms::AddPhrase(std::wstring_view phrase) {
  KeywordPhrase entry;
  entry.phrase.assign(phrase);
  entry.words = SplitAtBlanks(phrase);
  if (entry.words.empty()) return;
  std::vector<std::size_t> ids;
  ids.reserve(entry.words.size());
  for (const std::wstring& word : entry.words) ids.push_back(PatternOf(word));
  phrasePatterns_.push_back(std::move(ids));
  phrases_.push_back(std::move(entry));
}

void KeywordTerms::Build() { automaton_ = KeywordAutomaton(patterns_); }

std::optional<TermHit> KeywordTerms::Find(std::wstring_view text) const {
  if (empty()) return std::nullopt;
  std::vector<std::size_t> first;
  automaton_.Scan(text, first);
  if (first.size() != patterns_.size()) return std::nullopt;  // Build was not called
  for (std::size_t w = 0; w < words_.size(); ++w) {
    const std::size_t at = first[wordPatterns_[w]];
    if (at != KeywordAutomaton::kNone) return TermHit{words_[w], at};
  }
  for (std::size_t p = 0; p < phrases_.size(); ++p) {
    bool all = true;
    for (const std::size_t id : phrasePatterns_[p]) all = all && first[id] != KeywordAutomaton::kNone;
    if (all) return TermHit{phrases_[p].phrase, first[phrasePatterns_[p].front()]};
  }
  return std::nullopt;
}

}  // namespace core::service

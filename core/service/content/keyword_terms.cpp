#include "core/service/content/keyword_terms.h"

#include "core/service/content/text_pieces.h"

namespace core::service {

std::size_t KeywordTerms::PatternOf(const std::wstring& text) {
  const auto [it, added] = m_patternIds.emplace(text, m_patterns.size());
  if (added) m_patterns.push_back(text);
  return it->second;
}

void KeywordTerms::AddWord(std::wstring_view word) {
  if (word.empty()) return;
  std::wstring text(word);
  if (!m_wordSet.insert(text).second) return;
  m_wordPatterns.push_back(PatternOf(text));
  m_words.push_back(std::move(text));
}

void KeywordTerms::AddPhrase(std::wstring_view phrase) {
  KeywordPhrase entry;
  entry.phrase.assign(phrase);
  entry.words = SplitAtBlanks(phrase);
  if (entry.words.empty()) return;
  std::vector<std::size_t> ids;
  ids.reserve(entry.words.size());
  for (const std::wstring& word : entry.words) ids.push_back(PatternOf(word));
  m_phrasePatterns.push_back(std::move(ids));
  m_phrases.push_back(std::move(entry));
}

void KeywordTerms::Build() { m_automaton = KeywordAutomaton(m_patterns); }

std::optional<TermHit> KeywordTerms::Find(std::wstring_view text) const {
  if (empty()) return std::nullopt;
  std::vector<std::size_t> first;
  m_automaton.Scan(text, first);
  if (first.size() != m_patterns.size()) return std::nullopt;  // Build was not called
  for (std::size_t w = 0; w < m_words.size(); ++w) {
    const std::size_t at = first[m_wordPatterns[w]];
    if (at != KeywordAutomaton::kNone) return TermHit{m_words[w], at};
  }
  for (std::size_t p = 0; p < m_phrases.size(); ++p) {
    bool all = true;
    for (const std::size_t id : m_phrasePatterns[p]) all = all && first[id] != KeywordAutomaton::kNone;
    if (all) return TermHit{m_phrases[p].phrase, first[m_phrasePatterns[p].front()]};
  }
  return std::nullopt;
}

}  // namespace core::service

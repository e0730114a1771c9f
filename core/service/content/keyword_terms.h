// KeywordTerms: one word list and one phrase list of the user's keyword
// lists (the bad words, or the privacy words), with the automaton that
// finds them in a text.
//
// A text is searched as its lower-cased copy (A-Z only); words and phrase
// words are compared as they were received, so an entry holding a capital
// letter never matches.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/service/content/keyword_automaton.h"

namespace core::service {

// A phrase and its words: the phrase split at blanks, empty pieces left
// out, repeats kept.
struct KeywordPhrase {
  std::wstring phrase;
  std::vector<std::wstring> words;
};

// What FindTerm found: the word or phrase, and where (characters).
struct TermHit {
  std::wstring term;
  std::size_t position = 0;
};

class KeywordTerms {
 public:
  // Adds a word unless an equal one is listed. An empty word (it would be
  // in every text) is left out.
  void AddWord(std::wstring_view word);
  // Adds a phrase. One without any word (only blanks) would be found in
  // every text, and is left out.
  void AddPhrase(std::wstring_view phrase);
  // Builds the automaton; call once the lists are complete, before Find.
  void Build();

  bool empty() const { return m_words.empty() && m_phrases.empty(); }
  const std::vector<std::wstring>& Words() const { return m_words; }
  const std::vector<KeywordPhrase>& Phrases() const { return m_phrases; }

  // The first word, in list order, that the text contains (at its first
  // occurrence); else the first phrase, in list order, all of whose words
  // occur somewhere in the text in any order (at its first word's first
  // occurrence); else nothing.
  std::optional<TermHit> Find(std::wstring_view text) const;

 private:
  std::size_t PatternOf(const std::wstring& text);

  std::vector<std::wstring> m_words;
  std::vector<KeywordPhrase> m_phrases;
  std::unordered_set<std::wstring> m_wordSet;
  // Every distinct word and phrase word, searched in one pass.
  std::vector<std::wstring> m_patterns;
  std::unordered_map<std::wstring, std::size_t> m_patternIds;
  std::vector<std::size_t> m_wordPatterns;                 // per word
  std::vector<std::vector<std::size_t>> m_phrasePatterns;  // per phrase, per word
  KeywordAutomaton m_automaton;
};

}  // namespace core::service

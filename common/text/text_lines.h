// The lines of one text, as the system describes a server certificate: the
// subject's lines first (the last of them is the common name), then "Issuer:"
// and the issuer's lines.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace common::text {

class CTextLines {
 public:
  CTextLines() = default;

  // Replaces the lines with the ANSI text's pieces between line feeds; empty
  // pieces are dropped, a carriage return stays at the end of its line.
  void SetText(const char* text, std::size_t count);

  // The trimmed line just before the first line that reads "Issuer:" when
  // trimmed (in any case). Empty when there is no such line or it comes first.
  std::wstring GetLineBeforeIssuer() const;

  // True until a SetText found at least one line, and again after one that
  // found none.
  bool IsEmpty() const { return m_Empty; }
  const std::vector<std::wstring>& Lines() const { return m_Lines; }

 private:
  bool m_Empty = true;
  std::vector<std::wstring> m_Lines;
};

}  // namespace common::text

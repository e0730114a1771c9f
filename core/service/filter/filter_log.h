// The filter's lines in the core debug log. Whether logging is on is read
// once when a decision starts (DecisionLogScope) instead of once per line: a
// decision writes many lines, each of which would otherwise look at the
// registry, and texts such as record dumps are only built when they will be
// written. The stream inspector's lines follow the same scope, one for each
// engine callback and one for each answer of the client.
#pragma once

#include <string>
#include <string_view>

namespace core::service {

// While one lives on a thread (outermost one decides), FilterLogOn() gives
// the LogLevel state read at its start.
class DecisionLogScope {
 public:
  DecisionLogScope();
  ~DecisionLogScope();
  DecisionLogScope(const DecisionLogScope&) = delete;
  DecisionLogScope& operator=(const DecisionLogScope&) = delete;

 private:
  bool m_outermost;
};

bool FilterLogOn();
// Tag "Status", the text.
void FilterLog(std::wstring_view text);
// Tag "Status", the text, ". ", the detail and ". ".
void FilterLogDetail(std::wstring_view text, std::wstring_view detail);
// The same with an ANSI detail.
void FilterLogDetailAnsi(std::wstring_view text, std::string_view detail);
// Builds the line only when it will be written.
template <typename MakeText>
void FilterLogLazy(MakeText&& make) {
  if (FilterLogOn()) FilterLog(make());
}

}  // namespace core::service

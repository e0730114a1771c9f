#include "common/xml/xml_values.h"

#include <limits>

#include "common/text/compare.h"

namespace common::xml::detail {

using platform::xml::Node;
using platform::xml::NodeType;

std::wstring DirectText(Node element) {
  std::wstring text;
  for (Node c = element.FirstChild(); c; c = c.NextSibling()) {
    if (c.Type() == NodeType::kText) text += c.Value();
  }
  return text;
}

std::wstring AttributeExact(Node element, std::wstring_view name) { return element.Attribute(name).value_or(L""); }

std::wstring AttributeFolded(Node element, std::wstring_view name) {
  const std::wstring lower = text::ToLowerCopy(name);
  if (std::optional<std::wstring> v = element.Attribute(lower)) return *v;
  return element.Attribute(text::ToUpperCopy(lower)).value_or(L"");
}

std::int32_t ParseInt32Clamped(std::wstring_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == L' ' || (text[i] >= L'\t' && text[i] <= L'\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int64_t kMinMagnitude = -static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::min());
  const std::int64_t limit = negative ? kMinMagnitude : kMax;
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    value = value * 10 + (text[i] - L'0');
    if (value > limit) {
      value = limit;
      break;
    }
  }
  return static_cast<std::int32_t>(negative ? -value : value);
}

}  // namespace common::xml::detail

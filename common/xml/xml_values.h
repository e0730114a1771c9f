// The reading rules that the CXML searches and the CXMLNode reads share.
// Internal to common/xml.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/xml/xml_node.h"

namespace common::xml::detail {

// A caller's text argument; null reads as empty.
inline std::wstring_view Arg(const wchar_t* text) { return text != nullptr ? std::wstring_view(text) : std::wstring_view(); }

// The joined content of the element's own text children (not CDATA).
std::wstring DirectText(platform::xml::Node element);

// The attribute of exactly that name; empty when missing.
std::wstring AttributeExact(platform::xml::Node element, std::wstring_view name);

// The attribute under the name lower-cased, else under that upper-cased
// (ASCII letters only); empty when neither exists. A stored name that mixes
// cases is never found.
std::wstring AttributeFolded(platform::xml::Node element, std::wstring_view name);

// Leading white space, an optional sign and decimal digits, clamped to the
// 32-bit range; 0 without digits.
std::int32_t ParseInt32Clamped(std::wstring_view text);

}  // namespace common::xml::detail

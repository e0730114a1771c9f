// The extended commands of the request protocol: bodies that begin with
// "PX:", the questions and orders of the socket filter, the core service and
// the configuration tool that are not program, protocol, e-mail or URL
// checks. Commands are compared letter case counting, in a fixed order; a
// command without argument must be the whole body, one with an argument is
// recognised by its name at the start of the body, and its argument starts
// one character after the name (the writers put a blank there).
//
// Replies: "PX:ok" / "PX:fail" for orders, "PX:Y" / "PX:N" for questions,
// "PX:malformed" for a log command without its separators, "PX:req-unknown"
// for a body no command matches, and "PX:ok" for every body while filtering
// is disabled. A few commands answer data without the "PX:" prefix (the
// client state, the packet rules, the lists in core mode).
#pragma once

#include <string>
#include <string_view>

#include "client/requests/extended_services.h"

namespace client::requests {

// The reply body for a "PX:" body. Keeps no state between calls.
std::wstring ProcessExtended(std::wstring_view body, ExtendedServices& services);

// "a~~b~~c": a before the first "~~", b between the first and the second, c
// the rest (later "~~" stay in c). With one "~~" c is empty; with none the
// whole text is a.
void SplitThreeFields(std::wstring_view text, std::wstring& a, std::wstring& b, std::wstring& c);

// The argument of a prefix command: the body from one character after the
// name on; empty when the body is no longer.
std::wstring_view CommandArgument(std::wstring_view body, std::wstring_view name);

}  // namespace client::requests

// The report of one instant message to the user's client: the request
// "PX:logim " + network digit 1 + "o" (sent) or "i" (received) + the time in
// seconds since 1970 (signed decimal) + U+0001 + the other party + U+0001 +
// the text. Nothing in the party or the text is escaped; the text ends at
// its first NUL.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sockfilter/im/acc_interface.h"

namespace sockfilter::im {

// The party of a message that names none (a chat room).
inline constexpr const wchar_t* kChatRoomParty = L"Chat Room";

std::wstring LogImRequest(bool sent, std::int64_t time, std::wstring_view party, std::wstring_view text);

// A date (days since 1899-12-30, in local time) as seconds since 1970 UTC,
// the daylight saving of that day decided by the system; 0 before 1900 or
// when the time cannot be represented.
std::int64_t DateToUnixTime(double date);

// The message time of a property value: a date as it is; a number or a
// text ("YYYY-MM-DD hh:mm:ss", "MM/DD/YYYY hh:mm:ss", or either without a
// time) read as a date first. 0 when it is missing or cannot be read.
std::int64_t MessageTime(const VARIANT& value);

}  // namespace sockfilter::im

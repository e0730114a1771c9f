// The update pipe's request language, as the service reads it: which of its
// requests a text is, and the fields of the media-player request.
//
// Every test is exact and case-sensitive. A text that holds "UPDATE"
// anywhere is an update request, whatever else it holds (tested first); a
// text that begins with "ITUNES" sets the media player's controls; one that
// begins with "SERVICE" starts the filtering core, whatever follows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/refreshd/refreshd_client.h"

namespace updater {

enum class UpdateRequestKind { None, Update, ITunes, Service };

UpdateRequestKind ClassifyUpdateRequest(std::wstring_view request);

// The value of the field `name` in a request of field text: the text after
// the first bar that follows the first occurrence of `name`, up to the next
// "<BR>". Names are matched as plain substrings, so the first occurrence
// wins. Empty when the name does not occur or nothing closes the value.
std::wstring GetRequestField(std::wstring_view name, std::wstring_view request);

// A decimal number as the request carries it: leading white space skipped,
// an optional sign, digits up to the first other character; 0 without
// digits. Values beyond 32 bits are held at the nearest bound.
std::int32_t ParseRequestNumber(std::wstring_view text);

// The seven fields of an "ITUNES" request, in the order the service reads
// them.
common::refreshd::ITunesControls ParseITunesControlsRequest(std::wstring_view request);

}  // namespace updater

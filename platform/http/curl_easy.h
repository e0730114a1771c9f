// The libcurl handle that every transfer of this folder runs on, with the
// settings all of them share. Internal to platform/http.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/win_types.h"
#include "platform/http/transfer_types.h"

namespace platform::http::detail {

struct EasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// A fresh handle (libcurl initialised once per process), or null.
EasyHandle NewEasyHandle();

// Appends one line to `list`; false when libcurl is out of memory.
bool Append(Slist& list, const std::string& line);

// Time-outs, no signals, no proxy from the environment, no progress meter.
// False when an option could not be set.
bool ApplyCommonOptions(CURL* curl, const Timeouts& timeouts);

// The WinInet error number that stands for a libcurl result.
DWORD ToWinInetError(CURLcode code);

// The text with every character below 0x20 and 0x7F left out, so that a value
// can never end its header line early.
std::string WithoutControls(std::string_view text);

}  // namespace platform::http::detail

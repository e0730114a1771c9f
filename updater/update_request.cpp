#include "updater/update_request.h"

#include <limits>

#include "common/refreshd/refreshd_names.h"

namespace updater {

namespace {

bool BeginsWith(std::wstring_view text, std::wstring_view word) { return text.substr(0, word.size()) == word; }

}  // namespace

UpdateRequestKind ClassifyUpdateRequest(std::wstring_view request) {
  using namespace common::refreshd;
  if (request.find(kUpdateWord) != std::wstring_view::npos) return UpdateRequestKind::Update;
  if (BeginsWith(request, kITunesWord)) return UpdateRequestKind::ITunes;
  if (BeginsWith(request, kServiceWord)) return UpdateRequestKind::Service;
  return UpdateRequestKind::None;
}

std::wstring GetRequestField(std::wstring_view name, std::wstring_view request) {
  const std::size_t at = request.find(name);
  if (at == std::wstring_view::npos) return {};
  const std::size_t bar = request.find(L'|', at + 1);
  if (bar == std::wstring_view::npos) return {};
  const std::size_t end = request.find(L"<BR>", bar);
  if (end == std::wstring_view::npos) return {};
  return std::wstring(request.substr(bar + 1, end - bar - 1));
}

std::int32_t ParseRequestNumber(std::wstring_view text) {
  std::size_t at = 0;
  while (at < text.size() && (text[at] == L' ' || (text[at] >= L'\t' && text[at] <= L'\r'))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == L'+' || text[at] == L'-')) negative = text[at++] == L'-';
  constexpr std::int64_t kHigh = std::numeric_limits<std::int32_t>::max();
  constexpr std::int64_t kLow = -static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::min());
  const std::int64_t bound = negative ? kLow : kHigh;
  std::int64_t value = 0;
  for (; at < text.size() && text[at] >= L'0' && text[at] <= L'9'; ++at) {
    value = value * 10 + (text[at] - L'0');
    if (value > bound) value = bound;
  }
  return static_cast<std::int32_t>(negative ? -value : value);
}

common::refreshd::ITunesControls ParseITunesControlsRequest(std::wstring_view request) {
  common::refreshd::ITunesControls controls;
  controls.regKey = GetRequestField(L"RegKey", request);
  controls.regKeyPC = GetRequestField(L"RegKeyPC", request);
  controls.regKeyPCName = GetRequestField(L"RegKeyPCName", request);
  controls.adminFlags = ParseRequestNumber(GetRequestField(L"AdminFlags", request));
  controls.moviesLimit = ParseRequestNumber(GetRequestField(L"AdminMoviesLimit", request));
  controls.tvShowsLimit = ParseRequestNumber(GetRequestField(L"AdminTVShowsLimit", request));
  controls.gamesLimit = ParseRequestNumber(GetRequestField(L"AdminGamesLimit", request));
  return controls;
}

}  // namespace updater

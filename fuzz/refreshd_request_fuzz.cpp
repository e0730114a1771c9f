// The update service's reader of what a client sends on its pipe: the
// request's kind, the media-player request's fields and numbers, and the
// check that keeps the written keys inside the player's key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/refreshd/refreshd_client.h"
#include "common/refreshd/refreshd_names.h"
#include "platform/text/ascii_case.h"
#include "platform/text/codec.h"
#include "updater/itunes_controls.h"
#include "updater/update_request.h"

using namespace updater;

namespace {

// True when a component of the key path is empty, "." or "..".
bool HasRelativeComponent(std::wstring_view path) {
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find(L'\\', start);
    const std::wstring_view part = path.substr(start, end == std::wstring_view::npos ? end : end - start);
    if (part.empty() || part == L"." || part == L"..") return true;
    if (end == std::wstring_view::npos) return false;
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::wstring request = platform::text::Utf16LeToWide(std::string_view(reinterpret_cast<const char*>(data), size));

  const UpdateRequestKind kind = ClassifyUpdateRequest(request);
  if ((kind == UpdateRequestKind::Update) != (request.find(L"UPDATE") != std::wstring::npos)) std::abort();

  const common::refreshd::ITunesControls controls = ParseITunesControlsRequest(request);
  for (const std::wstring* field : {&controls.regKey, &controls.regKeyPC, &controls.regKeyPCName}) {
    if (field->size() > request.size() || request.find(*field) == std::wstring::npos) std::abort();
  }
  for (const std::int32_t number : {controls.adminFlags, controls.moviesLimit, controls.tvShowsLimit,
                                    controls.gamesLimit}) {
    if (ParseRequestNumber(std::to_wstring(number)) != number) std::abort();
  }
  // Whatever passes the key check lies inside the player's key.
  for (const std::wstring* key : {&controls.regKey, &controls.regKeyPC}) {
    if (IsUnderMediaPlayerKey(*key) &&
        (!platform::text::StartsWithNoCase(std::wstring_view(*key), std::wstring_view(common::refreshd::kITunesKey)) ||
         HasRelativeComponent(*key))) {
      std::abort();
    }
  }
  // The client's own form of what was read reads back the same.
  const auto again = ParseITunesControlsRequest(common::refreshd::BuildITunesControlsRequest(
      {L"a", L"b", L"c", controls.adminFlags, controls.moviesLimit, controls.tvShowsLimit, controls.gamesLimit}));
  if (again.adminFlags != controls.adminFlags || again.gamesLimit != controls.gamesLimit) std::abort();
  return 0;
}

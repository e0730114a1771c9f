// The texts that decide who gets a filter: the UID_MIN line of login.defs
// and the SID texts the session manager keys users by. One user must never
// go by two SID texts, so every text that names a uid is that uid's own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/service/session/session_accounts.h"
#include "platform/session/service_accounts.h"
#include "platform/text/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::uint32_t first = platform::session::ParseFirstLoginUid(text);
  if (text.find("UID_MIN") == std::string_view::npos && first != platform::session::kDefaultFirstLoginUid) {
    std::abort();
  }

  const std::wstring sid = platform::text::Utf8ToWide(text);
  if (auto uid = core::service::UidOfUserSid(sid)) {
    if (core::service::UserSidOfUid(*uid) != sid) std::abort();
  }
  return 0;
}

#include "platform/pipe/pipe_name.h"

#include <sys/un.h>

#include <cstddef>
#include <optional>
#include <vector>

#include "platform/folders/known_folders.h"
#include "platform/text/codec.h"
#include "platform/text/ascii_case.h"

namespace platform::pipe {
namespace {

constexpr std::size_t kMaxFileNameBytes = 255;

// A thread asks a few pipes (a relay loop: its users' clients); past this
// many names the oldest is resolved again when next asked for.
constexpr std::size_t kKeptPerThread = 8;

struct KeptAddress {
  std::wstring name;
  std::string root;  // the root the address was made under
  std::shared_ptr<const PipeAddress> address;
};

bool IsAcceptableChar(wchar_t ch) {
  const auto v = static_cast<std::uint32_t>(ch);
  if (v < 0x20 || v == 0x7F) return false;
  if (v >= 0xD800 && v <= 0xDFFF) return false;  // would become U+FFFD and alias other names
  if (v > 0x10FFFF) return false;
  return ch != L'/';
}

// The uid of a user SID as this system writes them: "S-1-22-1-<uid>", or
// "S-1-5-18" for root.
std::optional<std::uint32_t> UidOfSid(std::wstring_view sid) {
  if (sid == L"S-1-5-18") return 0u;
  constexpr std::wstring_view kUserPrefix = L"S-1-22-1-";
  if (sid.substr(0, kUserPrefix.size()) != kUserPrefix) return std::nullopt;
  std::wstring_view digits = sid.substr(kUserPrefix.size());
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  if (digits.size() > 1 && digits[0] == L'0') return std::nullopt;  // one spelling per uid
  std::uint64_t value = 0;
  for (wchar_t ch : digits) {
    if (ch < L'0' || ch > L'9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(ch - L'0');
  }
  if (value >= 0xFFFFFFFFu) return std::nullopt;  // (uid_t)-1 means "no user"
  return static_cast<std::uint32_t>(value);
}

}  // namespace

PipeResult ResolvePipeName(std::wstring_view name, PipeAddress& out) {
  if (platform::text::StartsWithNoCase(name, kPipePathPrefix)) name.remove_prefix(kPipePathPrefix.size());
  if (name.empty() || name == L"." || name.find(L"..") != std::wstring_view::npos) {
    return PipeResult::InvalidName;
  }
  for (wchar_t ch : name) {
    if (!IsAcceptableChar(ch)) return PipeResult::InvalidName;
  }
  PipeAddress address;
  address.name = text::WideToUtf8(name);
  if (address.name.size() > kMaxFileNameBytes) return PipeResult::InvalidName;

  if (name.substr(0, kListenerPipePrefix.size()) == kListenerPipePrefix) {
    std::optional<std::uint32_t> uid = UidOfSid(name.substr(kListenerPipePrefix.size()));
    if (!uid) return PipeResult::InvalidName;
    address.perUser = true;
    address.userId = *uid;
    address.folder = folders::UserClientFolder(*uid);
  } else {
    address.folder = folders::SocketFolder();
  }
  if (address.folder.empty()) return PipeResult::InvalidName;
  address.socketPath = address.folder / address.name;
  if (address.socketPath.native().size() >= sizeof(sockaddr_un::sun_path)) {
    return PipeResult::PathTooLong;
  }
  out = std::move(address);
  return PipeResult::Ok;
}

std::shared_ptr<const PipeAddress> KeptPipeAddress(std::wstring_view name, PipeResult& result) {
  thread_local std::vector<KeptAddress> kept;
  const std::string_view root = folders::RootText();
  for (const KeptAddress& entry : kept) {
    if (entry.name == name && entry.root == root) {
      result = PipeResult::Ok;
      return entry.address;
    }
  }
  auto address = std::make_shared<PipeAddress>();
  result = ResolvePipeName(name, *address);
  if (result != PipeResult::Ok) return nullptr;
  if (kept.size() >= kKeptPerThread) kept.erase(kept.begin());
  kept.push_back({std::wstring(name), std::string(root), address});
  return address;
}

}  // namespace platform::pipe

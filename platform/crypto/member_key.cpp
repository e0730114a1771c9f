#include "platform/crypto/member_key.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/crypto.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "platform/crypto/machine_key.h"

namespace platform::crypto {
namespace {

constexpr unsigned char kMemberFormat = 2;
constexpr std::string_view kDerivationLabel = "kinshield member key ";

std::mutex g_lock;
std::optional<SealingKey> g_taken;

std::optional<SealingKey> OwnKey() {
  {
    std::lock_guard guard(g_lock);
    if (g_taken) return g_taken;
  }
  if (::geteuid() == 0) return MakeMemberKey(0);
  return std::nullopt;
}

}  // namespace

std::optional<SealingKey> MakeMemberKey(std::uint32_t uid) {
  const std::optional<SealingKey> machine = ReadMachineKey();
  if (!machine) return std::nullopt;
  const std::string label = std::string(kDerivationLabel) + std::to_string(uid);
  SealingKey key{};
  unsigned int size = 0;
  if (HMAC(EVP_sha256(), machine->data(), static_cast<int>(machine->size()),
           reinterpret_cast<const unsigned char*>(label.data()), label.size(), key.data(), &size) == nullptr ||
      size != key.size()) {
    return std::nullopt;
  }
  return key;
}

UniqueFd MemberKeyPipe(std::uint32_t uid) {
  std::optional<SealingKey> key = MakeMemberKey(uid);
  if (!key) return UniqueFd();
  // The key waits in the pipe (far below its capacity) for the program to
  // read it at its start.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return UniqueFd();
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  const bool written = ::write(writeEnd.Get(), key->data(), key->size()) == static_cast<ssize_t>(key->size());
  OPENSSL_cleanse(key->data(), key->size());
  return written ? std::move(readEnd) : UniqueFd();
}

bool TakeMemberKey() {
  const char* text = std::getenv(kMemberKeyFdVariable);
  if (text == nullptr) return false;
  const std::string_view digits(text);
  int fd = -1;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
  ::unsetenv(kMemberKeyFdVariable);
  if (ec != std::errc() || end != digits.data() + digits.size() || fd < 3) return false;
  // The descriptor was handed to this process for this one read.
  const UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  SealingKey key{};
  std::size_t got = 0;
  // A pipe: whatever else the descriptor is, it holds no key.
  if (S_ISFIFO(st.st_mode)) {
    while (got < key.size()) {
      const ssize_t n = ::read(fd, key.data() + got, key.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  if (got != key.size()) return false;
  std::lock_guard guard(g_lock);
  g_taken = key;
  OPENSSL_cleanse(key.data(), key.size());
  return true;
}

std::optional<std::string> MemberProtect(std::string_view plain, std::string_view context) {
  const std::optional<SealingKey> key = OwnKey();
  if (!key) return std::nullopt;
  return SealWithKey(*key, kMemberFormat, plain, context);
}

std::optional<std::string> MemberUnprotect(std::string_view blob, std::string_view context) {
  const std::optional<SealingKey> key = OwnKey();
  if (!key) return std::nullopt;
  return OpenWithKey(*key, kMemberFormat, blob, context);
}

std::optional<std::string> MemberProtectFor(std::uint32_t uid, std::string_view plain, std::string_view context) {
  const std::optional<SealingKey> key = MakeMemberKey(uid);
  if (!key) return std::nullopt;
  return SealWithKey(*key, kMemberFormat, plain, context);
}

std::optional<std::string> MemberUnprotectFor(std::uint32_t uid, std::string_view blob, std::string_view context) {
  const std::optional<SealingKey> key = MakeMemberKey(uid);
  if (!key) return std::nullopt;
  return OpenWithKey(*key, kMemberFormat, blob, context);
}

namespace testing {
void ForgetMemberKey() {
  std::lock_guard guard(g_lock);
  g_taken.reset();
}
}  // namespace testing

}  // namespace platform::crypto

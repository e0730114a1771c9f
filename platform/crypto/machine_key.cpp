#include "platform/crypto/machine_key.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <system_error>

#include "platform/base/unique_fd.h"
#include "platform/crypto/sealed_blob.h"
#include "platform/folders/known_folders.h"

namespace platform::crypto {
namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr unsigned char kFormat = 1;

using Key = SealingKey;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// A key file is trusted only when it is a regular file of the right size that
// nobody but its owner can change, and its owner is root (or, inside a test
// root, this process's user).
bool Trusted(const struct stat& st) {
  if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kKeySize)) return false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  if (st.st_uid == 0) return true;
  return !platform::folders::Root().empty() && st.st_uid == geteuid();
}

bool ReadKey(const std::filesystem::path& file, Key& key) {
  const UniqueFd owned(open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!owned) return false;
  const int fd = owned.Get();
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && Trusted(st) && read(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
  // Earlier installs let the suite's group read the key, and so every
  // member open every other member's secrets: root takes that back.
  if (ok && geteuid() == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) ok = fchmod(fd, 0600) == 0;
  return ok;
}

// Root makes the key once: written to a private temporary file and linked
// into place, so a racing creator never sees a half-written key and the
// loser of the race reads the winner's.
bool CreateKey(const std::filesystem::path& file) {
  if (geteuid() != 0) return false;
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  Key key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return false;
  std::filesystem::path temp = file;
  temp += ".new." + std::to_string(getpid());
  unlink(temp.c_str());
  UniqueFd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return false;
  bool ok = write(fd.Get(), key.data(), key.size()) == static_cast<ssize_t>(key.size());
  ok = ok && fsync(fd.Get()) == 0;
  fd.Reset();
  if (ok && link(temp.c_str(), file.c_str()) != 0 && errno != EEXIST) ok = false;
  unlink(temp.c_str());
  return ok;
}

bool LoadKey(Key& key) {
  const std::filesystem::path file = MachineKeyFile();
  if (ReadKey(file, key)) return true;
  struct stat st {};
  if (lstat(file.c_str(), &st) == 0) return false;  // there but not trusted: never replaced
  return CreateKey(file) && ReadKey(file, key);
}

}  // namespace

std::filesystem::path MachineKeyFile() { return platform::folders::UnderRoot("/etc/kinshield/machine.key"); }

std::optional<std::string> SealWithKey(const SealingKey& key, unsigned char format, std::string_view plain,
                                       std::string_view context) {
  std::string out(1 + kNonceSize + plain.size() + kTagSize, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  bytes[0] = format;
  unsigned char* nonce = bytes + 1;
  unsigned char* body = nonce + kNonceSize;
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) return std::nullopt;
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1) return std::nullopt;
  if (!context.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(context.data()),
                        static_cast<int>(context.size())) != 1)
    return std::nullopt;
  if (!plain.empty() &&
      EVP_EncryptUpdate(ctx.get(), body, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1)
    return std::nullopt;
  if (EVP_EncryptFinal_ex(ctx.get(), body + plain.size(), &len) != 1) return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, body + plain.size()) != 1) return std::nullopt;
  return out;
}

std::optional<std::string> OpenWithKey(const SealingKey& key, unsigned char format, std::string_view blob,
                                       std::string_view context) {
  if (blob.size() < 1 + kNonceSize + kTagSize || static_cast<unsigned char>(blob[0]) != format) return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(blob.data());
  const unsigned char* nonce = bytes + 1;
  const unsigned char* body = nonce + kNonceSize;
  const std::size_t bodySize = blob.size() - 1 - kNonceSize - kTagSize;
  std::array<unsigned char, kTagSize> tag{};
  std::copy(body + bodySize, body + bodySize + kTagSize, tag.begin());
  std::string plain(bodySize, '\0');
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1) return std::nullopt;
  if (!context.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(context.data()),
                        static_cast<int>(context.size())) != 1)
    return std::nullopt;
  if (bodySize != 0 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, body,
                        static_cast<int>(bodySize)) != 1)
    return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) return std::nullopt;
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + bodySize, &len) != 1)
    return std::nullopt;
  return plain;
}

std::optional<SealingKey> ReadMachineKey() {
  Key key{};
  if (!LoadKey(key)) return std::nullopt;
  return key;
}

std::optional<std::string> MachineProtect(std::string_view plain, std::string_view context) {
  Key key{};
  if (!LoadKey(key)) return std::nullopt;
  return SealWithKey(key, kFormat, plain, context);
}

std::optional<std::string> MachineUnprotect(std::string_view blob, std::string_view context) {
  if (blob.empty() || static_cast<unsigned char>(blob[0]) != kFormat) return std::nullopt;
  Key key{};
  if (!LoadKey(key)) return std::nullopt;
  return OpenWithKey(key, kFormat, blob, context);
}

}  // namespace platform::crypto

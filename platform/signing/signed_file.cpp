#include "platform/signing/signed_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/signing/detached_signature.h"

namespace platform::signing {
namespace {

// Reads a whole signature file; false when it is missing, unreadable, not a
// regular file or larger than any signature can be.
bool ReadSignature(const std::filesystem::path& file, std::vector<std::uint8_t>* bytes) {
  const UniqueFd owned(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!owned) return false;
  const int fd = owned.Get();
  bool ok = false;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      static_cast<std::uint64_t>(st.st_size) <= kMaxSignatureBytes) {
    // Read to the end and no further than the limit, should the file grow.
    bytes->resize(kMaxSignatureBytes + 1);
    std::size_t have = 0;
    for (;;) {
      ssize_t n = ::read(fd, bytes->data() + have, bytes->size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) {
        ok = have > 0 && have <= kMaxSignatureBytes;
        break;
      }
      have += static_cast<std::size_t>(n);
      if (have == bytes->size()) break;
    }
    bytes->resize(have);
  }
  return ok;
}

}  // namespace

std::filesystem::path SignatureFileFor(const std::filesystem::path& file) {
  std::filesystem::path sig = file;
  sig += kSignatureSuffix;
  return sig;
}

SignedFile::~SignedFile() { Close(); }

SignedFile::SignedFile(SignedFile&& other) noexcept
    : m_fd(std::move(other.m_fd)), m_path(std::move(other.m_path)) {}

SignedFile& SignedFile::operator=(SignedFile&& other) noexcept {
  if (this != &other) {
    Close();
    m_fd = std::move(other.m_fd);
    m_path = std::move(other.m_path);
  }
  return *this;
}

void SignedFile::Close() {
  m_fd.Reset();
}

HRESULT SignedFile::Open(const std::filesystem::path& path) {
  Close();
  m_path = path;
  // Not blocking: a FIFO put where a library is expected must not hang the
  // caller until someone writes to it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    return (errno == ENOENT || errno == ENOTDIR) ? static_cast<HRESULT>(ERROR_FILE_NOT_FOUND)
                                                 : CRYPT_E_FILE_ERROR;
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return CRYPT_E_FILE_ERROR;
  m_fd = std::move(fd);
  return S_OK;
}

HRESULT SignedFile::Verify(const TrustRoots& roots) const {
  if (!m_fd) return CRYPT_E_FILE_ERROR;
  std::vector<std::uint8_t> signature;
  if (!ReadSignature(SignatureFileFor(m_path), &signature)) return TRUST_E_NOSIGNATURE;
  return VerifyDetachedSignatureOfFd(m_fd.Get(), signature, roots);
}

HRESULT VerifySignedFile(const std::filesystem::path& path, const TrustRoots& roots) {
  SignedFile file;
  const HRESULT opened = file.Open(path);
  if (opened != S_OK) return opened;
  return file.Verify(roots);
}

}  // namespace platform::signing

// A file with its detached signature beside it ("<file>.sig"), opened once
// for the check, so that whatever then uses the file (a loader, an unpacker)
// reads the bytes that were checked and not whatever the path names by then.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/base/unique_fd.h"
#include "platform/base/win_types.h"
#include "platform/signing/trust_roots.h"

namespace platform::signing {

inline constexpr std::string_view kSignatureSuffix = ".sig";

// "<file>.sig".
std::filesystem::path SignatureFileFor(const std::filesystem::path& file);

class SignedFile {
 public:
  SignedFile() = default;
  ~SignedFile();
  SignedFile(SignedFile&& other) noexcept;
  SignedFile& operator=(SignedFile&& other) noexcept;
  SignedFile(const SignedFile&) = delete;
  SignedFile& operator=(const SignedFile&) = delete;

  // Opens `path` read-only (a relative path from the current folder). S_OK;
  // ERROR_FILE_NOT_FOUND when the file or a folder on its path is missing;
  // CRYPT_E_FILE_ERROR when it cannot be opened or is not a regular file.
  // A file that was open before is closed first.
  HRESULT Open(const std::filesystem::path& path);

  // Checks the signature file beside the opened path over the opened file's
  // bytes: the results of VerifyDetachedSignature, TRUST_E_NOSIGNATURE when
  // the signature file is missing, unreadable or too large, and
  // CRYPT_E_FILE_ERROR when no file is open. It reads through the open file's
  // offset, so one SignedFile is checked by one thread at a time.
  HRESULT Verify(const TrustRoots& roots) const;

  bool is_open() const { return m_fd.Valid(); }
  // The open file's descriptor (-1 when none), owned by this object.
  int fd() const { return m_fd.Get(); }
  const std::filesystem::path& path() const { return m_path; }
  void Close();

 private:
  UniqueFd m_fd;
  std::filesystem::path m_path;
};

// Open and Verify in one.
HRESULT VerifySignedFile(const std::filesystem::path& path, const TrustRoots& roots);

}  // namespace platform::signing

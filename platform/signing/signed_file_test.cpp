#include "platform/signing/signed_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/signing/detached_signature.h"
#include "platform/signing/signer.h"
#include "tests/testkit/test_root.h"

namespace {

namespace fs = std::filesystem;
using platform::signing::SignatureFileFor;
using platform::signing::SignDetached;
using platform::signing::SignedFile;
using platform::signing::TrustRoots;
using platform::signing::VerifySignedFile;

std::string Read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void Write(const fs::path& file, std::string_view bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadPki(const std::string& file) { return Read(fs::path(KS_TEST_PKI_DIR) / file); }

// Writes `bytes` to `file` and its signature by the test signer beside it.
void WriteSigned(const fs::path& file, std::string_view bytes) {
  Write(file, bytes);
  const std::vector<std::uint8_t> sig = SignDetached(
      std::vector<std::uint8_t>(bytes.begin(), bytes.end()), ReadPki("signer.key"), ReadPki("signer.pem"));
  ASSERT_FALSE(sig.empty());
  Write(SignatureFileFor(file), std::string(sig.begin(), sig.end()));
}

class SignedFileTest : public ::testing::Test {
 protected:
  fs::path m_dir = testkit::MakeTempDir("signed");
  TrustRoots m_roots = TrustRoots::FromPem(ReadPki("root.pem"));
};

TEST_F(SignedFileTest, ResultsForWhatLiesAtThePath) {
  WriteSigned(m_dir / "good", "content");
  Write(m_dir / "unsigned", "content");
  WriteSigned(m_dir / "changed", "content");
  Write(m_dir / "changed", "c0ntent");
  fs::create_directory(m_dir / "folder");
  ASSERT_EQ(mkfifo((m_dir / "fifo").c_str(), 0600), 0);
  Write(m_dir / "plain", "x");
  const struct {
    fs::path path;
    HRESULT expected;
  } cases[] = {
      {m_dir / "good", S_OK},
      {m_dir / "unsigned", TRUST_E_NOSIGNATURE},
      {m_dir / "changed", TRUST_E_BAD_DIGEST},
      {m_dir / "missing", static_cast<HRESULT>(ERROR_FILE_NOT_FOUND)},
      {m_dir / "missing-folder" / "good", static_cast<HRESULT>(ERROR_FILE_NOT_FOUND)},
      {m_dir / "plain" / "below-a-file", static_cast<HRESULT>(ERROR_FILE_NOT_FOUND)},
      {m_dir / "folder", CRYPT_E_FILE_ERROR},
      {m_dir / "fifo", CRYPT_E_FILE_ERROR},  // and no hang waiting for a writer
  };
  for (const auto& c : cases) EXPECT_EQ(VerifySignedFile(c.path, m_roots), c.expected) << c.path;
}

TEST_F(SignedFileTest, TheOpenedBytesAreCheckedEvenAfterThePathIsSwapped) {
  const fs::path path = m_dir / "lib";
  WriteSigned(path, "signed content");
  SignedFile file;
  ASSERT_EQ(file.Open(path), S_OK);
  // Another file renamed over the path after the open does not count; the
  // signature file is still read by name, and it matches the opened bytes.
  Write(m_dir / "evil", "evil content");
  fs::rename(m_dir / "evil", path);
  EXPECT_EQ(file.Verify(m_roots), S_OK);
  EXPECT_EQ(VerifySignedFile(path, m_roots), TRUST_E_BAD_DIGEST);
}

TEST_F(SignedFileTest, EmptyOrHugeSignatureFilesAreNoSignature) {
  const fs::path path = m_dir / "lib";
  Write(path, "content");
  Write(SignatureFileFor(path), "");
  EXPECT_EQ(VerifySignedFile(path, m_roots), TRUST_E_NOSIGNATURE);
  fs::resize_file(SignatureFileFor(path), platform::signing::kMaxSignatureBytes + 1);
  EXPECT_EQ(VerifySignedFile(path, m_roots), TRUST_E_NOSIGNATURE);
  SignedFile closed;
  EXPECT_EQ(closed.Verify(m_roots), CRYPT_E_FILE_ERROR);
}

}  // namespace

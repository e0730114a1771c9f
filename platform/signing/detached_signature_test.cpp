#include "platform/signing/detached_signature.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/pem.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/signing/signer.h"
#include "platform/signing/trust_roots.h"

namespace {

using platform::signing::SignDetached;
using platform::signing::TrustRoots;
using platform::signing::VerifyDetachedSignature;
using Bytes = std::vector<std::uint8_t>;

std::string Pki(const std::string& file) {
  std::ifstream in(std::string(KS_TEST_PKI_DIR) + "/" + file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

Bytes BytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes SignAs(const std::string& who, const Bytes& content, const std::string& chain = "") {
  return SignDetached(content, Pki(who + ".key"), Pki(who + ".pem"), chain.empty() ? "" : Pki(chain + ".pem"));
}

const Bytes kContent = BytesOf("the library's bytes\0\x01\xff");

TEST(DetachedSignature, SignerAndChainDecideTheResult) {
  const TrustRoots roots = TrustRoots::FromPem(Pki("root.pem"));
  ASSERT_EQ(roots.size(), 1u);
  struct Case {
    const char* signer;
    const char* chain;
    HRESULT expected;
  } cases[] = {
      {"signer", "", S_OK},
      {"chained-signer", "intermediate", S_OK},
      {"chained-signer", "", CERT_E_UNTRUSTEDROOT},  // the intermediate is not carried
      {"other-signer", "", CERT_E_UNTRUSTEDROOT},
      {"expired-signer", "", CERT_E_EXPIRED},
      {"email-signer", "", CERT_E_WRONG_USAGE},
      {"root", "", CERT_E_WRONG_USAGE},  // a CA key that may only sign certificates
  };
  for (const Case& c : cases) {
    const Bytes sig = SignAs(c.signer, kContent, c.chain);
    ASSERT_FALSE(sig.empty()) << c.signer;
    EXPECT_EQ(VerifyDetachedSignature(kContent, sig, roots), c.expected) << c.signer << " " << c.chain;
  }
}

TEST(DetachedSignature, ChangedContentIsABadDigestWhoeverSigned) {
  const TrustRoots roots = TrustRoots::FromPem(Pki("root.pem"));
  Bytes changed = kContent;
  changed[3] ^= 0x01;
  Bytes longer = kContent;
  longer.push_back(0);
  for (const char* who : {"signer", "other-signer", "expired-signer"}) {
    const Bytes sig = SignAs(who, kContent);
    EXPECT_EQ(VerifyDetachedSignature(changed, sig, roots), TRUST_E_BAD_DIGEST) << who;
    EXPECT_EQ(VerifyDetachedSignature(longer, sig, roots), TRUST_E_BAD_DIGEST) << who;
    EXPECT_EQ(VerifyDetachedSignature({}, sig, roots), TRUST_E_BAD_DIGEST) << who;
  }
}

TEST(DetachedSignature, ExpiryDoesNotHideAnUntrustedRoot) {
  const Bytes sig = SignAs("expired-signer", kContent);
  EXPECT_EQ(VerifyDetachedSignature(kContent, sig, TrustRoots()), CERT_E_UNTRUSTEDROOT);
  EXPECT_EQ(VerifyDetachedSignature(kContent, sig, TrustRoots::FromPem(Pki("other-root.pem"))),
            CERT_E_UNTRUSTEDROOT);
}

Bytes AttachedSignature(const Bytes& content) {
  const std::string keyPem = Pki("signer.key"), certPem = Pki("signer.pem");
  BIO* kb = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  BIO* cb = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
  BIO* data = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  CMS_ContentInfo* cms = CMS_sign(cert, key, nullptr, data, CMS_BINARY);
  Bytes der(static_cast<std::size_t>(i2d_CMS_ContentInfo(cms, nullptr)));
  unsigned char* p = der.data();
  i2d_CMS_ContentInfo(cms, &p);
  CMS_ContentInfo_free(cms);
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(data);
  BIO_free(cb);
  BIO_free(kb);
  return der;
}

TEST(DetachedSignature, AnythingButADetachedSignedDataIsNoSignature) {
  const TrustRoots roots = TrustRoots::FromPem(Pki("root.pem"));
  const Bytes good = SignAs("signer", kContent);
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes cut(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
  const Bytes oversized(platform::signing::kMaxSignatureBytes + 1, 0x30);
  const struct {
    const char* what;
    Bytes sig;
  } cases[] = {
      {"empty", {}},
      {"text", BytesOf("not a signature")},
      {"cut short", cut},
      {"trailing byte", trailing},
      {"too large", oversized},
      {"content inside", AttachedSignature(kContent)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VerifyDetachedSignature(kContent, c.sig, roots), TRUST_E_NOSIGNATURE) << c.what;
  }
}

TEST(TrustRoots, ReadsEveryCertificateOrTrustsNothing) {
  const std::string both = Pki("root.pem") + Pki("other-root.pem");
  const TrustRoots bundle = TrustRoots::FromPem(both);
  EXPECT_EQ(bundle.size(), 2u);
  EXPECT_EQ(VerifyDetachedSignature(kContent, SignAs("other-signer", kContent), bundle), S_OK);

  EXPECT_TRUE(TrustRoots::FromPem("").empty());
  EXPECT_TRUE(TrustRoots::FromPem(Pki("root.pem") + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n").empty());
  EXPECT_TRUE(TrustRoots::FromPemFile("/nonexistent/root.pem").empty());
  EXPECT_EQ(TrustRoots::FromPemFile(std::string(KS_TEST_PKI_DIR) + "/root.pem").size(), 1u);
}

TEST(SignDetached, RefusesAKeyThatIsNotTheCertificates) {
  EXPECT_TRUE(SignDetached(kContent, Pki("other-signer.key"), Pki("signer.pem")).empty());
  EXPECT_TRUE(SignDetached(kContent, "junk", Pki("signer.pem")).empty());
  EXPECT_TRUE(SignDetached(kContent, Pki("signer.key"), Pki("signer.pem"), "junk").empty());
}

}  // namespace

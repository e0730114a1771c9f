#include "platform/signing/signer.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>

namespace platform::signing {
namespace {

struct SignerBioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct KeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CertFree {
  void operator()(X509* p) const { X509_free(p); }
};
struct SignerCertsFree {
  void operator()(STACK_OF(X509)* p) const { sk_X509_pop_free(p, X509_free); }
};
struct SignerCmsFree {
  void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
};

std::unique_ptr<BIO, SignerBioFree> MemoryOf(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  return std::unique_ptr<BIO, SignerBioFree>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::vector<std::uint8_t> Sign(std::span<const std::uint8_t> content, std::string_view keyPem,
                               std::string_view certPem, std::string_view chainPem) {
  auto keyBio = MemoryOf(keyPem);
  auto certBio = MemoryOf(certPem);
  if (!keyBio || !certBio) return {};
  std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  std::unique_ptr<X509, CertFree> cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  if (!key || !cert) return {};

  std::unique_ptr<STACK_OF(X509), SignerCertsFree> chain(sk_X509_new_null());
  if (!chain) return {};
  if (!chainPem.empty()) {
    auto chainBio = MemoryOf(chainPem);
    if (!chainBio) return {};
    while (X509* extra = PEM_read_bio_X509(chainBio.get(), nullptr, nullptr, nullptr)) {
      if (sk_X509_push(chain.get(), extra) <= 0) {
        X509_free(extra);
        return {};
      }
    }
    if (sk_X509_num(chain.get()) == 0) return {};
  }

  if (content.size() > static_cast<std::size_t>(INT_MAX)) return {};
  static const std::uint8_t kNothing = 0;
  std::unique_ptr<BIO, SignerBioFree> data(BIO_new_mem_buf(content.empty() ? &kNothing : content.data(),
                                                     static_cast<int>(content.size())));
  if (!data) return {};
  const unsigned int flags = CMS_BINARY | CMS_DETACHED | CMS_NOSMIMECAP | CMS_PARTIAL;
  std::unique_ptr<CMS_ContentInfo, SignerCmsFree> cms(CMS_sign(nullptr, nullptr, chain.get(), nullptr, flags));
  if (!cms) return {};
  if (CMS_add1_signer(cms.get(), cert.get(), key.get(), EVP_sha256(), flags) == nullptr) return {};
  if (CMS_final(cms.get(), data.get(), nullptr, flags) != 1) return {};

  const int size = i2d_CMS_ContentInfo(cms.get(), nullptr);
  if (size <= 0) return {};
  std::vector<std::uint8_t> der(static_cast<std::size_t>(size));
  unsigned char* p = der.data();
  if (i2d_CMS_ContentInfo(cms.get(), &p) != size) return {};
  return der;
}

}  // namespace

std::vector<std::uint8_t> SignDetached(std::span<const std::uint8_t> content, std::string_view keyPem,
                                       std::string_view certPem, std::string_view chainPem) {
  std::vector<std::uint8_t> der = Sign(content, keyPem, certPem, chainPem);
  ERR_clear_error();
  return der;
}

}  // namespace platform::signing

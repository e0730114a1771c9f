#include "platform/signing/detached_signature.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <new>

namespace platform::signing {
namespace {

struct CmsFree {
  void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct BioChainFree {
  void operator()(BIO* p) const { BIO_free_all(p); }
};
struct CertsFree {
  void operator()(STACK_OF(X509)* p) const { sk_X509_pop_free(p, X509_free); }
};
struct StackFree {
  void operator()(STACK_OF(X509)* p) const { sk_X509_free(p); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};

// Drops what OpenSSL queued on this thread, whatever way a check ends.
struct ErrorQueueGuard {
  ~ErrorQueueGuard() { ERR_clear_error(); }
};

std::unique_ptr<CMS_ContentInfo, CmsFree> ParseSignature(std::span<const std::uint8_t> signature) {
  if (signature.empty() || signature.size() > kMaxSignatureBytes) return nullptr;
  const unsigned char* p = signature.data();
  std::unique_ptr<CMS_ContentInfo, CmsFree> cms(
      d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(signature.size())));
  if (!cms) return nullptr;
  // Bytes after the DER structure would be something the signature does not cover.
  if (p != signature.data() + signature.size()) return nullptr;
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) return nullptr;
  if (CMS_is_detached(cms.get()) != 1) return nullptr;
  return cms;
}

// What a chain check met; filled by the verify callback.
struct ChainState {
  HRESULT failure = S_OK;
  bool outOfValidity = false;
};

HRESULT ChainErrorResult(int error) {
  switch (error) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
      return CERT_E_UNTRUSTEDROOT;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
      return TRUST_E_CERT_SIGNATURE;
    default:
      return CERT_E_CHAINING;
  }
}

int ChainCallback(int ok, X509_STORE_CTX* ctx) {
  if (ok == 1) return 1;
  auto* state = static_cast<ChainState*>(X509_STORE_CTX_get_app_data(ctx));
  const int error = X509_STORE_CTX_get_error(ctx);
  // A certificate outside its validity period is reported, not fatal: the
  // caller decides. Every other finding ends the check.
  if (error == X509_V_ERR_CERT_HAS_EXPIRED || error == X509_V_ERR_CERT_NOT_YET_VALID) {
    state->outOfValidity = true;
    return 1;
  }
  if (state->failure == S_OK) state->failure = ChainErrorResult(error);
  return 0;
}

bool MaySignCode(X509* cert) {
  const uint32_t flags = X509_get_extension_flags(cert);
  if ((flags & EXFLAG_INVALID) != 0) return false;
  if ((flags & EXFLAG_XKUSAGE) != 0 && (X509_get_extended_key_usage(cert) & XKU_CODE_SIGN) == 0) {
    return false;
  }
  if ((flags & EXFLAG_KUSAGE) != 0 && (X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE) == 0) {
    return false;
  }
  return true;
}

// S_OK, CERT_E_EXPIRED when only a validity period failed, or the failure.
HRESULT CheckSigner(X509* signer, STACK_OF(X509)* intermediates, const TrustRoots& roots) {
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!ctx) throw std::bad_alloc();
  if (X509_STORE_CTX_init(ctx.get(), roots.store(), signer, intermediates) != 1) {
    throw std::bad_alloc();
  }
  ChainState state;
  X509_STORE_CTX_set_app_data(ctx.get(), &state);
  X509_STORE_CTX_set_verify_cb(ctx.get(), ChainCallback);
  const int verified = X509_verify_cert(ctx.get());
  if (verified != 1) {
    return state.failure != S_OK ? state.failure
                                 : ChainErrorResult(X509_STORE_CTX_get_error(ctx.get()));
  }
  if (!MaySignCode(signer)) return CERT_E_WRONG_USAGE;
  return state.outOfValidity ? CERT_E_EXPIRED : S_OK;
}

HRESULT Verify(BIO* content, std::span<const std::uint8_t> signature, const TrustRoots& roots) {
  ErrorQueueGuard clearErrors;
  std::unique_ptr<CMS_ContentInfo, CmsFree> cms = ParseSignature(signature);
  if (!cms) return TRUST_E_NOSIGNATURE;

  // Signatures and digests first, so that a changed file is reported as such
  // whoever signed it; the chains are checked below with the rules above
  // rather than the S/MIME ones that CMS_verify would apply.
  if (CMS_verify(cms.get(), nullptr, nullptr, content, nullptr,
                 CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
    const unsigned long err = ERR_peek_error();
    if (ERR_GET_LIB(err) == ERR_LIB_CMS &&
        (ERR_GET_REASON(err) == CMS_R_NO_SIGNERS ||
         ERR_GET_REASON(err) == CMS_R_SIGNER_CERTIFICATE_NOT_FOUND)) {
      return TRUST_E_NOSIGNATURE;
    }
    return TRUST_E_BAD_DIGEST;
  }

  // A new stack of certificates that the CMS structure still owns.
  std::unique_ptr<STACK_OF(X509), StackFree> signerStack(CMS_get0_signers(cms.get()));
  STACK_OF(X509)* signers = signerStack.get();
  if (signers == nullptr || sk_X509_num(signers) == 0) return TRUST_E_NOSIGNATURE;
  std::unique_ptr<STACK_OF(X509), CertsFree> carried(CMS_get1_certs(cms.get()));
  HRESULT result = S_OK;
  for (int i = 0; i < sk_X509_num(signers); ++i) {
    const HRESULT one = CheckSigner(sk_X509_value(signers, i), carried.get(), roots);
    if (one == CERT_E_EXPIRED) {
      result = CERT_E_EXPIRED;
    } else if (one != S_OK) {
      return one;
    }
  }
  return result;
}

}  // namespace

HRESULT VerifyDetachedSignature(std::span<const std::uint8_t> content,
                                std::span<const std::uint8_t> signature, const TrustRoots& roots) {
  if (content.size() > static_cast<std::size_t>(INT_MAX)) return CRYPT_E_FILE_ERROR;
  static const std::uint8_t kNothing = 0;
  BIO* memory = BIO_new_mem_buf(content.empty() ? &kNothing : content.data(), static_cast<int>(content.size()));
  if (memory == nullptr) throw std::bad_alloc();
  // CMS_verify copies memory content into a second memory BIO of its own,
  // which OpenSSL 3.0 leaks when the signature names an unknown digest; a
  // pass-through filter on top keeps it from taking that road.
  BIO* filter = BIO_new(BIO_f_null());
  if (filter == nullptr) {
    BIO_free(memory);
    throw std::bad_alloc();
  }
  std::unique_ptr<BIO, BioChainFree> chain(BIO_push(filter, memory));
  return Verify(chain.get(), signature, roots);
}

HRESULT VerifyDetachedSignatureOfFd(int contentFd, std::span<const std::uint8_t> signature,
                                    const TrustRoots& roots) {
  if (contentFd < 0 || ::lseek(contentFd, 0, SEEK_SET) != 0) return CRYPT_E_FILE_ERROR;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_fd(contentFd, BIO_NOCLOSE));
  if (!bio) throw std::bad_alloc();
  return Verify(bio.get(), signature, roots);
}

}  // namespace platform::signing

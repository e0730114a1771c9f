#include "platform/signing/trust_roots.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <new>

namespace platform::signing {
namespace {

std::shared_ptr<X509_STORE> NewStore() {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) throw std::bad_alloc();
  return std::shared_ptr<X509_STORE>(store, X509_STORE_free);
}

// Adds every certificate that the BIO holds; false when one is broken.
bool AddAll(X509_STORE* store, BIO* bio) {
  int added = 0;
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    const int ok = X509_STORE_add_cert(store, cert);
    X509_free(cert);
    if (ok != 1) return false;
    ++added;
  }
  // The loop ends at the first block that is not a certificate: fine at the
  // end of the input, a broken file anywhere else.
  const unsigned long err = ERR_peek_last_error();
  const bool atEnd = ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  return added > 0 && (err == 0 || atEnd);
}

}  // namespace

TrustRoots::TrustRoots() : m_store(NewStore()) {}

TrustRoots::TrustRoots(std::shared_ptr<x509_store_st> store) : m_store(std::move(store)) {}

TrustRoots TrustRoots::FromPemFile(const std::filesystem::path& file) {
  BIO* bio = BIO_new_file(file.c_str(), "rb");
  if (bio == nullptr) {
    ERR_clear_error();
    return TrustRoots();
  }
  std::shared_ptr<X509_STORE> store = NewStore();
  const bool ok = AddAll(store.get(), bio);
  BIO_free(bio);
  return ok ? TrustRoots(std::move(store)) : TrustRoots();
}

TrustRoots TrustRoots::FromPem(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) throw std::bad_alloc();
  std::shared_ptr<X509_STORE> store = NewStore();
  const bool ok = AddAll(store.get(), bio);
  BIO_free(bio);
  return ok ? TrustRoots(std::move(store)) : TrustRoots();
}

std::size_t TrustRoots::size() const {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(m_store.get());
  return objects != nullptr ? static_cast<std::size_t>(sk_X509_OBJECT_num(objects)) : 0;
}

}  // namespace platform::signing

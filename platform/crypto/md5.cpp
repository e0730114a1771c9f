#include "platform/crypto/md5.h"

#include <openssl/evp.h>

#include <new>
#include <stdexcept>

namespace platform::crypto {

struct Md5Context::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

namespace {

void Start(EVP_MD_CTX* ctx) {
  if (EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) != 1) throw std::runtime_error("MD5 is not available");
}

}  // namespace

Md5Context::Md5Context() : m_state(std::make_unique<State>()) {
  m_state->ctx = EVP_MD_CTX_new();
  if (!m_state->ctx) throw std::bad_alloc();
  Start(m_state->ctx);
}

Md5Context::~Md5Context() = default;
Md5Context::Md5Context(Md5Context&&) noexcept = default;
Md5Context& Md5Context::operator=(Md5Context&&) noexcept = default;

void Md5Context::Update(const void* data, std::size_t size) {
  if (size == 0) return;
  // MD5's update has no failure of its own once the context is initialised.
  EVP_DigestUpdate(m_state->ctx, data, size);
}

Md5Digest Md5Context::Finish() {
  Md5Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(m_state->ctx, digest.data(), &length);
  Start(m_state->ctx);
  return digest;
}

Md5Digest Md5Of(const void* data, std::size_t size) {
  Md5Context md5;
  md5.Update(data, size);
  return md5.Finish();
}

}  // namespace platform::crypto

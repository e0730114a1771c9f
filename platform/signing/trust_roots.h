// The root certificates that a signature must chain to. The install keeps
// them in one PEM file (platform::folders::TrustRootFile()); a set is read
// afresh wherever a check needs it, so a changed file counts at once.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>

struct x509_store_st;

namespace platform::signing {

class TrustRoots {
 public:
  // Trusts nothing.
  TrustRoots();

  // Every certificate of a PEM file. A missing or unreadable file, or one
  // with a broken certificate, gives the empty set: nothing is trusted.
  static TrustRoots FromPemFile(const std::filesystem::path& file);
  static TrustRoots FromPem(std::string_view pem);

  // The number of certificates in the set.
  std::size_t size() const;
  bool empty() const { return size() == 0; }

  // The OpenSSL store behind the set, for the signature check; never null.
  x509_store_st* store() const { return m_store.get(); }

 private:
  explicit TrustRoots(std::shared_ptr<x509_store_st> store);
  std::shared_ptr<x509_store_st> m_store;
};

}  // namespace platform::signing

// The detached-signature check on arbitrary signatures: no read or write
// outside the buffers, a result from the documented list, and never a good
// result without a trusted root.
//
// Input: a 16-bit little-endian content length, that many content bytes
// (fewer when the input ends), then the DER signature. The seeds were signed
// under the root below, a throwaway whose key no longer exists.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/signing/detached_signature.h"
#include "platform/signing/trust_roots.h"

using namespace platform::signing;

namespace {

constexpr const char* kSeedRoot = R"(-----BEGIN CERTIFICATE-----
MIIBgDCCASagAwIBAgIUIDsqkupb2LtkV6Wf6PAA3OxthGUwCgYIKoZIzj0EAwIw
HjEcMBoGA1UEAwwTS2luc2hpZWxkIFRlc3QgUm9vdDAeFw0yNjEyMTQwOTM1MDFa
Fw0zNjEyMTEwOTM1MDFaMB4xHDAaBgNVBAMME0tpbnNoaWVsZCBUZXN0IFJvb3Qw
WTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAARXpjdaqnyBL2NvuiOzTOr7hD827CHf
BInRjhNPzFLRLrv9k3XbrbK9e3/Itj94GMD3WAxAMq4adgRNH/Bdw+CPo0IwQDAP
BgNVHRMBAf8EBTADAQH/MA4GA1UdDwEB/wQEAwIBBjAdBgNVHQ4EFgQU1PH35sDW
qUAWc+CVb/ifQHfocFswCgYIKoZIzj0EAwIDSAAwRQIhAMGmWOTlhZTGTUydvxXm
jXOx6kjGet2Rg5FNJQkA5GgXAiB/O30kV776ZCmdtM6IwDhmNlWb+uGCD/qY6Sle
gYtkbg==
-----END CERTIFICATE-----)";

void Check(bool condition) {
  if (!condition) std::abort();
}

bool Documented(HRESULT r) {
  return r == S_OK || r == CRYPT_E_FILE_ERROR || r == TRUST_E_NOSIGNATURE || r == TRUST_E_BAD_DIGEST ||
         r == CERT_E_UNTRUSTEDROOT || r == TRUST_E_CERT_SIGNATURE || r == CERT_E_CHAINING ||
         r == CERT_E_WRONG_USAGE || r == CERT_E_EXPIRED;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const TrustRoots seedRoot = TrustRoots::FromPem(kSeedRoot);
  static const TrustRoots none;
  if (size < 2) return 0;
  std::size_t contentSize = data[0] | (std::size_t{data[1]} << 8);
  std::span<const std::uint8_t> rest(data + 2, size - 2);
  if (contentSize > rest.size()) contentSize = rest.size();
  const std::span<const std::uint8_t> content = rest.first(contentSize);
  const std::span<const std::uint8_t> signature = rest.subspan(contentSize);

  const HRESULT trusted = VerifyDetachedSignature(content, signature, seedRoot);
  Check(Documented(trusted));
  const HRESULT untrusted = VerifyDetachedSignature(content, signature, none);
  Check(Documented(untrusted));
  Check(untrusted != S_OK && untrusted != CERT_E_EXPIRED);
  return 0;
}

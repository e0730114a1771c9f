// Checks a detached CMS (PKCS#7) signature, in DER, over a run of bytes: the
// one signature form of the suite, for the platform's libraries as for update
// packages (tools/kssign.sh makes it).
//
// A signature is good when it is CMS signed-data without embedded content,
// every signer's signature and message digest match the bytes, every signer's
// certificate chains (with the certificates inside the signature as
// intermediates) to one of the trusted roots at the time of the check, and
// every signer may sign code (an extended key usage, when present, includes
// codeSigning; a key usage, when present, includes digitalSignature).
// Revocation is not checked and nothing is fetched from the network.
//
// Results, in the order the checks run (the first failure is returned):
//   S_OK                  good
//   CRYPT_E_FILE_ERROR    the content could not be read
//   TRUST_E_NOSIGNATURE   no signature: empty, larger than kMaxSignatureBytes,
//                         not DER CMS signed-data, content embedded, no
//                         signer, or a signer whose certificate is missing
//   TRUST_E_BAD_DIGEST    the bytes or the signed attributes do not match
//   CERT_E_UNTRUSTEDROOT  a chain does not reach a trusted root
//   TRUST_E_CERT_SIGNATURE a certificate of a chain is not signed by its issuer
//   CERT_E_CHAINING       a chain is broken otherwise (an issuer that is no CA,
//                         a path too long, an unknown critical extension)
//   CERT_E_WRONG_USAGE    a signer may not sign code
//   CERT_E_EXPIRED        all else good, but a certificate of a chain is not
//                         within its validity period; callers decide whether
//                         they accept that
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/base/win_types.h"
#include "platform/signing/trust_roots.h"

namespace platform::signing {

inline constexpr std::size_t kMaxSignatureBytes = 1 << 20;

HRESULT VerifyDetachedSignature(std::span<const std::uint8_t> content,
                                std::span<const std::uint8_t> signature, const TrustRoots& roots);

// The same over the whole of an open file, read from its start to its end
// through the descriptor (the file's offset is moved).
HRESULT VerifyDetachedSignatureOfFd(int contentFd, std::span<const std::uint8_t> signature,
                                    const TrustRoots& roots);

}  // namespace platform::signing

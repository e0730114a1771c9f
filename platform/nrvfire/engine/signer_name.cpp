#include "platform/nrvfire/engine/signer_name.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/x509.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/folders/known_folders.h"
#include "platform/signing/detached_signature.h"
#include "platform/signing/signed_file.h"
#include "platform/signing/trust_roots.h"
#include "platform/text/codec.h"

namespace platform::nrvfire {
namespace {

bool ReadSignature(const std::filesystem::path& file, std::vector<std::uint8_t>* bytes) {
  std::ifstream in(platform::signing::SignatureFileFor(file), std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !bytes->empty() && bytes->size() <= platform::signing::kMaxSignatureBytes;
}

// The common name of the first signer's certificate among those the
// signature carries.
std::wstring FirstSignerCommonName(const std::vector<std::uint8_t>& der) {
  const unsigned char* cursor = der.data();
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(der.size()));
  if (cms == nullptr) return {};
  std::wstring name;
  if (CMS_set1_signers_certs(cms, nullptr, 0) >= 0) {
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms);
    if (signers != nullptr && sk_CMS_SignerInfo_num(signers) > 0) {
      X509* certificate = nullptr;
      CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(signers, 0), nullptr, &certificate, nullptr, nullptr);
      X509_NAME* subject = certificate != nullptr ? X509_get_subject_name(certificate) : nullptr;
      const int index = subject != nullptr ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
      if (index >= 0) {
        ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
        unsigned char* utf8 = nullptr;
        const int length = ASN1_STRING_to_UTF8(&utf8, value);
        if (length > 0) {
          name = platform::text::Utf8ToWide(
              std::string_view(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length)));
        }
        OPENSSL_free(utf8);
      }
    }
  }
  CMS_ContentInfo_free(cms);
  return name;
}

}  // namespace

std::wstring SignerNameOfFile(const std::filesystem::path& file) {
  // The name comes from the very signature bytes that were checked over the
  // very file that was opened, so a file swapped meanwhile cannot lend its
  // name to another.
  platform::signing::SignedFile opened;
  if (opened.Open(file) != S_OK) return {};
  std::vector<std::uint8_t> signature;
  if (!ReadSignature(file, &signature)) return {};
  const auto roots = platform::signing::TrustRoots::FromPemFile(platform::folders::TrustRootFile());
  const HRESULT verdict = platform::signing::VerifyDetachedSignatureOfFd(opened.fd(), signature, roots);
  if (verdict != S_OK && verdict != CERT_E_EXPIRED) return {};
  return FirstSignerCommonName(signature);
}

}  // namespace platform::nrvfire

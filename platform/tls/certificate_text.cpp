#include "platform/tls/certificate_text.h"

#include <openssl/asn1.h>
#include <openssl/crypto.h>

#include <string_view>

#include "platform/text/codec.h"

namespace platform::tls {
namespace {

// The attribute's value as wide text. Windows' record holds NUL-terminated
// strings, so an embedded NUL ends the value there too.
std::wstring ValueText(const ASN1_STRING* data) {
  if (data == nullptr) return {};
  std::string bytes;
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, data);
  if (length >= 0) {
    bytes.assign(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
  } else {
    // A value its own type cannot hold (an odd-length BMPString, say):
    // still give the bytes rather than drop a line, which would make the
    // line before it look like the common name.
    bytes.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                 static_cast<std::size_t>(ASN1_STRING_length(data)));
  }
  const std::size_t nul = bytes.find('\0');
  if (nul != std::string::npos) bytes.resize(nul);
  return platform::text::Utf8ToWide(bytes);
}

}  // namespace

std::wstring FormatCertificateName(const X509_NAME* name) {
  std::wstring text;
  if (name == nullptr) return text;
  const int count = X509_NAME_entry_count(name);
  int previousSet = -1;
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    if (entry == nullptr) continue;
    const int set = X509_NAME_ENTRY_set(entry);
    if (i > 0) text += set == previousSet ? L" + " : L"\r\n";
    previousSet = set;
    text += ValueText(X509_NAME_ENTRY_get_data(entry));
  }
  return text;
}

void DescribeX509(const X509* certificate, CertificateInfo& info) {
  info.subject = FormatCertificateName(X509_get_subject_name(certificate));
  info.issuer = FormatCertificateName(X509_get_issuer_name(certificate));
}

bool DescribeCertificate(std::string_view der, CertificateInfo& info) {
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der.data());
  X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
  if (certificate == nullptr) return false;
  DescribeX509(certificate, info);
  X509_free(certificate);
  return true;
}

}  // namespace platform::tls

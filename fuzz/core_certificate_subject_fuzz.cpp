// The certificate names that a TLS server sends us, through the text form
// and the site name taken from it: no read or write outside the buffers, and
// a site name that is always one line of the subject text.
//
// Input: the DER bytes of a certificate. The seeds are self-signed
// certificates with ordinary, multi-valued, non-ASCII and empty subjects.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/service/sslsite/certificate_subject.h"
#include "platform/tls/server_certificate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  platform::tls::CertificateInfo info;
  if (!platform::tls::DescribeCertificate(std::string_view(reinterpret_cast<const char*>(data), size), info)) {
    return 0;
  }
  const std::wstring name = core::service::GetSubjectLastLine(info);
  if (name.find_first_of(L"\r\n") != std::wstring::npos) std::abort();
  if (!name.empty() && info.subject.find(name) == std::wstring::npos) std::abort();
  if (info.subject.find(L'\0') != std::wstring::npos) std::abort();
  return 0;
}

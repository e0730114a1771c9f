// The text form of a certificate's names, for the fetch and for callers that
// hold the certificate's bytes. Internal to this folder: it speaks OpenSSL.
#pragma once

#include <openssl/x509.h>

#include <string>

#include "platform/tls/server_certificate.h"

namespace platform::tls {

// The lines of one name, as CertificateInfo describes them.
std::wstring FormatCertificateName(const X509_NAME* name);

// Subject and issuer of `certificate`.
void DescribeX509(const X509* certificate, CertificateInfo& info);

}  // namespace platform::tls

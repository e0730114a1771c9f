#include "core/service/sslsite/certificate_subject.h"

#include <vector>

#include "core/service/debuglog/core_debug_log.h"
#include "core/service/helpers/core_text.h"

namespace core::service {

std::wstring GetSubjectLastLine(const platform::tls::CertificateInfo& info) {
  std::vector<std::wstring> lines;
  if (!Tokenize(info.subject, L"\r\n", lines)) return {};
  return lines.back();
}

namespace {

// The name a fetch's end gives, its failure logged.
std::optional<std::wstring> SubjectOf(std::wstring_view host, platform::tls::FetchStatus status,
                                      const platform::tls::CertificateInfo& info) {
  if (status != platform::tls::FetchStatus::Ok) {
    CCoreDebugLog::CurrentOrDropping()->LogStatusDetail(
        L"FetchCertificateSubject no certificate from " + std::wstring(host),
        platform::tls::FetchStatusText(status));
    return std::nullopt;
  }
  std::wstring name = GetSubjectLastLine(info);
  if (name.empty()) {
    CCoreDebugLog::CurrentOrDropping()->LogStatusDetail(
        L"FetchCertificateSubject empty certificate subject from " + std::wstring(host), L"");
    return std::nullopt;
  }
  return name;
}

}  // namespace

std::optional<std::wstring> FetchCertificateSubject(std::wstring_view host, const SSLFetchOptions& options,
                                                    std::string_view serverName) {
  platform::tls::CertificateInfo info;
  const platform::tls::FetchStatus status =
      platform::tls::FetchServerCertificate(host, options.port, serverName, options.limits, info);
  return SubjectOf(host, status, info);
}

void FetchCertificateSubject(platform::tls::CertificateFetcher& fetcher, std::wstring_view host,
                             const SSLFetchOptions& options, std::string_view serverName,
                             std::function<void(std::optional<std::wstring> name)> done) {
  fetcher.Fetch(host, options.port, serverName, options.limits,
                [host = std::wstring(host), done = std::move(done)](platform::tls::FetchStatus status,
                                                                    platform::tls::CertificateInfo info) {
                  done(SubjectOf(host, status, info));
                });
}

}  // namespace core::service

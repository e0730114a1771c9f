#include "client/server/service_failure_words.h"

#include <fstream>

#include "client/server/product_settings.h"
#include "client/server/registry_access.h"
#include "client/server/service_overrides.h"
#include "client/server/transfer_settings.h"
#include "client/server/web_transport.h"
#include "platform/text/codec.h"

namespace client::server {
namespace {

constexpr const wchar_t* kSettingsPlace = L"HKLM\\Software\\Brackwater\\Settings";

std::wstring CertificateWords(const TransportFailure& failure) {
  std::wstring words = L"the web service's certificate for " + failure.host +
                       L" is not trusted: the setting ServiceCAFile (" + kSettingsPlace +
                       L") must name the PEM file of the CA that signed it, unless the system's roots hold that CA";
  if (failure.caFile.empty()) return words + L"; ServiceCAFile is not set";
  if (!failure.caFileReadable) return words + L"; ServiceCAFile names " + failure.caFile + L", which cannot be read";
  return words + L"; the CA in " + failure.caFile + L" (ServiceCAFile) did not sign it";
}

}  // namespace

std::wstring IntegrityFailureWords(ServiceWordState word, bool replyHasCode) {
  const std::wstring place = std::wstring(L"the setting ServiceWord (") + kSettingsPlace + L")";
  switch (word) {
    case ServiceWordState::kMissing:
      return place + L" is not set: no reply of the web service can be checked, so none is taken; set it to the "
                     L"service's word (twelve letters)";
    case ServiceWordState::kMalformed:
      return place + L" is not twelve ASCII letters: no reply of the web service can be checked, so none is taken";
    case ServiceWordState::kValid:
      break;
  }
  if (!replyHasCode) return L"the reply carries no integrity code (|sid|): it did not come from the web service";
  return L"the reply's integrity code does not match " + place +
         L": the word differs from the web service's, or the reply was not made for this request";
}

std::wstring TransportFailureWords(const TransportFailure& failure) {
  const std::wstring where = failure.host + L" (the setting AppURL)";
  switch (failure.error) {
    case 0: return where + L" answered, but with no reply text";
    case ERROR_INTERNET_INVALID_CA:
    case ERROR_INTERNET_SEC_CERT_CN_INVALID:
    case ERROR_INTERNET_SEC_CERT_DATE_INVALID:
    case ERROR_INTERNET_SECURITY_CHANNEL_ERROR:
      return CertificateWords(failure);
    case ERROR_INTERNET_NAME_NOT_RESOLVED: return L"the web service's host " + where + L" cannot be resolved";
    case ERROR_INTERNET_CANNOT_CONNECT:
      return L"nothing answers at " + where + L", port " + std::to_wstring(kServicePort);
    case ERROR_INTERNET_TIMEOUT: return where + L" did not answer in time";
    default:
      return L"the exchange with " + where + L" failed (error " + std::to_wstring(failure.error) + L")";
  }
}

std::wstring TransportFailureWordsNow(DWORD error) {
  TransportFailure failure;
  failure.error = error;
  failure.host = GetAppURL();
  const std::string caFile = GetServiceOverrides().caFile.value_or(
      platform::text::WideToUtf8(ReadRegString(HKEY_LOCAL_MACHINE, kSettingsKey, kServiceCaFileValue, L"")));
  failure.caFile = platform::text::Utf8ToWide(caFile);
  failure.caFileReadable = !caFile.empty() && std::ifstream(caFile).good();
  return TransportFailureWords(failure);
}

}  // namespace client::server

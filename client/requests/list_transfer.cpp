#include "client/requests/list_transfer.h"

#include <cstdio>
#include <random>
#include <system_error>

#include "platform/text/codec.h"

namespace client::requests {
namespace {

constexpr int kNameTries = 16;

std::wstring RandomName() {
  static constexpr wchar_t kDigits[] = L"0123456789abcdef";
  std::random_device random;
  std::wstring name = L"LW_";
  for (int i = 0; i < 16; ++i) name += kDigits[random() & 15];
  return name + L".tmp";
}

// Creates a file that did not exist before, so a link or a file planted
// under the name is never written through.
std::FILE* CreateNew(const std::filesystem::path& folder, std::filesystem::path& path) {
  for (int i = 0; i < kNameTries; ++i) {
    path = folder / RandomName();
    if (std::FILE* file = std::fopen(path.c_str(), "wbx")) return file;
  }
  return nullptr;
}

}  // namespace

std::wstring WriteListReplyFile(const std::wstring& list, const std::filesystem::path& folder) {
  if (list.empty()) return L"PX:none";
  if (folder.empty()) return L"PX:err";
  std::filesystem::path path;
  std::FILE* file = CreateNew(folder, path);
  if (file == nullptr) return L"PX:err";
  std::error_code ignored;
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               ignored);
  const std::string bytes = platform::text::WideToUtf16Le(list);
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    std::filesystem::remove(path, ignored);
    return L"PX:err";
  }
  return L"PX:file " + path.wstring();
}

std::wstring ListReply(const std::wstring& list, ExtendedServices& services) {
  if (!services.UseListFiles()) return list;
  return WriteListReplyFile(list, services.ListFileFolder());
}

std::wstring FormatSearchTermCriteria(const SearchTermsView& terms, bool filteringDisabled) {
  std::wstring text;
  if (filteringDisabled || !terms.safeSearchOn) return text;
  for (const settings::SearchTermCriterion& c : terms.criteria) {
    if (c.extra.empty()) continue;
    text += c.host + L',' + c.parameter + (c.byQuery ? L",1," : L",0,") + c.extra + L'\u00FF';
  }
  return text;
}

std::wstring SearchTermsReply(ExtendedServices& services) {
  const std::wstring text = FormatSearchTermCriteria(services.GetSearchTerms(), services.IsFilteringDisabled());
  if (!services.UseListFiles()) return text.empty() ? L"none" : text;
  return WriteListReplyFile(text, services.ListFileFolder());
}

std::wstring CheckForSslSearch(std::wstring_view body, ExtendedServices& services) {
  std::wstring host;
  if (const std::size_t blank = body.find(L' '); blank != std::wstring_view::npos) {
    const std::size_t colon = body.find(L':', blank);
    if (colon != std::wstring_view::npos) host.assign(body.substr(blank, colon - blank));
  }
  const std::size_t first = host.find_first_not_of(L' ');
  host = first == std::wstring::npos ? std::wstring() : host.substr(first, host.find_last_not_of(L' ') - first + 1);
  if (host.empty()) return L"PX:N";
  const std::wstring named = services.ResolveCertificateUrl(host);
  if (named.find(kSearchMainHost) == std::wstring::npos && named.find(kSearchStaticHost) == std::wstring::npos) {
    return L"PX:N";
  }
  const std::wstring address = services.ResolveSearchHostAddress();
  return address.empty() ? L"PX:N" : L"PX:Y " + address;
}

}  // namespace client::requests

#include "client/server/product_settings.h"

#include <mutex>
#include <optional>

#include "client/server/locale_names.h"
#include "client/server/registry_access.h"
#include "client/server/service_overrides.h"
#include "common/deniedhost/denied_host.h"
#include "common/loader/platform_library_loader.h"
#include "platform/base/read_file.h"
#include "platform/folders/known_folders.h"
#include "platform/library/module.h"
#include "platform/process/account.h"
#include "platform/resources/resource_module.h"
#include "platform/text/codec.h"

namespace client::server {
namespace {

constexpr const wchar_t* kDefaultAppHost = L"services.kinshield.net";
constexpr const wchar_t* kDefaultProductId = L"50";
// Under the suite's root, so that a test or demo root holds it too.
constexpr const char* kDefaultInstallDir = "/opt/kinshield";
constexpr const wchar_t* kBuiltInShortName = L"Kinshield";
constexpr const wchar_t* kBuiltInFullName = L"Brackwater Kinshield";
// Sixteen characters, as the stored digests that include it expect.
constexpr const wchar_t* kFallbackMachineId = L"KSD0000000000000";
constexpr const wchar_t* kLanguageLibrary = L"Tonguepick.dll";
constexpr const char* kLanguageExport = "GetLCID";
constexpr std::size_t kMaxInstallDirChars = 260;
constexpr std::size_t kMaxLanguageDirChars = 100;
constexpr std::size_t kMaxMachineNameChars = 15;
constexpr DWORD kAffIdWithoutPackageName = 1056;

// A value read once and kept; any thread may read or fill it.
template <class T>
class Cache {
 public:
  std::optional<T> Get() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_value;
  }
  void Set(const T& value) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_value = value;
  }
  void Forget() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_value.reset();
  }

 private:
  mutable std::mutex m_lock;
  std::optional<T> m_value;
};

struct Caches {
  Cache<std::wstring> appUrl, deniedUrl, productId, brand, culture, locale, uiLocale, systemLocale;
  Cache<std::wstring> machineName, machineId, shortName, fullName;
  Cache<DWORD> affId, pkgId, lcid, disableMui, cobranded, esr, useHttp, uiLcid;
  Cache<std::int32_t> lastEol;
};

Caches& State() {
  static Caches* caches = new Caches();
  return *caches;
}

std::wstring ReadSetting(const wchar_t* name) { return ReadRegString(HKEY_LOCAL_MACHINE, kSettingsKey, name, L""); }

// A text setting; an empty value is not kept unless there is a default.
std::wstring CachedText(Cache<std::wstring>& cache, const wchar_t* name, const wchar_t* fallback) {
  if (auto value = cache.Get()) return *value;
  std::wstring value = ReadSetting(name);
  if (value.empty()) {
    if (fallback == nullptr) return value;
    value = fallback;
  }
  cache.Set(value);
  return value;
}

constexpr DWORD kMissing = 0xFFFFFFFFu;

// A number setting that is kept once read; `keepMissing` keeps the default too.
DWORD CachedNumber(Cache<DWORD>& cache, const wchar_t* name, DWORD fallback, bool keepMissing) {
  if (auto value = cache.Get()) return *value;
  const DWORD read = ReadRegDword(HKEY_LOCAL_MACHINE, kSettingsKey, name, kMissing);
  if (read == kMissing && !keepMissing) return fallback;
  const DWORD value = read == kMissing ? fallback : read;
  cache.Set(value);
  return value;
}

DWORD ReadUiLanguageLcid() {
  const std::wstring folder = ReadSetting(L"Dir");
  if (folder.empty() || folder.size() >= kMaxLanguageDirChars) return 0;
  HMODULE library = nullptr;
  if (common::loader::LoadCheckedPlatformLibrary(folder + L"/" + kLanguageLibrary, &library) != S_OK) return 0;
  DWORD lcid = 0;
  using GetLcidFunction = int (*)(std::uint32_t*);
  if (auto entry = reinterpret_cast<GetLcidFunction>(GetProcAddress(library, kLanguageExport))) {
    std::uint32_t number = 0;
    if (entry(&number) == 0) lcid = number;
  }
  FreeLibrary(library);
  return lcid;
}

std::wstring NameFromModule(const platform::resources::ResourceModule* module, int id, const wchar_t* fallback) {
  std::wstring text = module != nullptr ? module->LoadString(id) : std::wstring();
  if (text.size() > kMaxInstallDirChars - 1) text.resize(kMaxInstallDirChars - 1);
  return text.size() < 2 ? std::wstring(fallback) : text;
}

}  // namespace

std::wstring GetAppURL() {
  if (auto host = GetServiceOverrides().appHost) return *host;
  return CachedText(State().appUrl, L"AppURL", kDefaultAppHost);
}
std::wstring GetDeniedURL() {
  if (auto host = State().deniedUrl.Get()) return *host;
  const std::wstring host = common::deniedhost::ReadDeniedHost();
  State().deniedUrl.Set(host);
  return host;
}
std::wstring GetProductID() { return CachedText(State().productId, L"ProductID", kDefaultProductId); }
std::wstring GetBrand() { return CachedText(State().brand, L"Brand", nullptr); }
void ResetBrand() {
  State().brand.Forget();
  GetBrand();
}
bool HasBrand() { return !GetBrand().empty(); }
std::wstring GetCulture() { return CachedText(State().culture, L"Culture", nullptr); }

std::wstring GetLocale(NrvBKWCore::IRegistryHandler* handler) {
  if (auto cached = State().locale.Get(); cached && !cached->empty()) return *cached;
  std::wstring locale = ReadSetting(L"Locale");
  if (!locale.empty()) {
    State().locale.Set(locale);
    return locale;
  }
  if (handler != nullptr) {
    StoreLocaleSetting(handler);
    return State().locale.Get().value_or(L"");
  }
  locale = LcidToLocaleName(GetLcidSetting());
  State().locale.Set(locale);
  return locale;
}

std::wstring GetInstallDir() {
  std::wstring dir = ReadSetting(L"Dir");
  if (!dir.empty() && dir.size() < kMaxInstallDirChars) return dir;
  return platform::text::Utf8ToWide(platform::folders::UnderRoot(kDefaultInstallDir).string());
}

DWORD GetAffID() { return CachedNumber(State().affId, L"AffID", 0, false); }
DWORD GetPliantPkgID() { return CachedNumber(State().pkgId, L"PliantPkgID", 0, false); }
void ResetPliantPkgID() { State().pkgId.Forget(); }
DWORD GetLcidSetting() { return CachedNumber(State().lcid, L"LCID", 0, true); }
void ResetLcidSetting() { State().lcid.Forget(); }
DWORD GetDisableMUI() { return CachedNumber(State().disableMui, L"DisableMUI", 0, true); }
bool IsCobranded() { return CachedNumber(State().cobranded, L"Cobranded", 0, true) != 0; }
bool IsESR() { return CachedNumber(State().esr, L"IsESR", 0, true) != 0; }
bool ShouldUseHTTP() {
  if (auto useHttp = GetServiceOverrides().useHttp) return *useHttp;
  return CachedNumber(State().useHttp, L"UseHTTP", 0, true) != 0;
}
void ResetServerFlags() {
  State().esr.Forget();
  State().useHttp.Forget();
}

std::int32_t GetEOL() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS) {
    return -1;
  }
  DWORD value = 0;
  DWORD size = sizeof value;
  const LSTATUS status = RegQueryValueExW(key, L"EOL", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || size != sizeof value) return State().lastEol.Get().value_or(-1);
  State().lastEol.Set(static_cast<std::int32_t>(value));
  return static_cast<std::int32_t>(value);
}

DWORD GetUiLanguageLcid() {
  if (auto cached = State().uiLcid.Get()) return *cached;
  const DWORD lcid = ReadUiLanguageLcid();
  State().uiLcid.Set(lcid);
  return lcid;
}
void ResetUiLanguageLcid() {
  State().uiLcid.Forget();
  State().uiLocale.Forget();
}

std::wstring GetUiLanguageLocale() {
  if (auto cached = State().uiLocale.Get()) return *cached;
  const std::wstring locale = LcidToLocaleName(GetUiLanguageLcid());
  State().uiLocale.Set(locale);
  return locale;
}

DWORD GetSystemLcid() { return SystemLcid(); }

std::wstring GetSystemLocale() {
  if (auto cached = State().systemLocale.Get()) return *cached;
  const std::wstring locale = LcidToLocaleName(GetSystemLcid());
  State().systemLocale.Set(locale);
  return locale;
}

std::wstring GetMachineName() {
  if (auto cached = State().machineName.Get()) return *cached;
  std::wstring name = platform::text::Utf8ToWide(platform::process::ComputerName());
  if (name.empty()) {
    name = L"NOTFOUND";
  } else if (name.size() > kMaxMachineNameChars) {
    name.resize(kMaxMachineNameChars);
  }
  State().machineName.Set(name);
  return name;
}

std::wstring GetMachineId() {
  if (auto cached = State().machineId.Get()) return *cached;
  std::wstring id;
  if (auto read = platform::ReadFileToString(platform::folders::UnderRoot("/etc/machine-id"))) {
    std::string text = std::move(*read);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    id = platform::text::Utf8ToWide(text);
  }
  if (id.empty()) id = kFallbackMachineId;
  State().machineId.Set(id);
  return id;
}

std::wstring GetShortProductName(const platform::resources::ResourceModule* module) {
  if (auto cached = State().shortName.Get()) return *cached;
  const std::wstring name = NameFromModule(module, GetPliantPkgID() > 0 ? 953 : 951, kBuiltInShortName);
  State().shortName.Set(name);
  return name;
}

std::wstring GetProductName(const platform::resources::ResourceModule* module) {
  if (auto cached = State().fullName.Get()) return *cached;
  const int id = GetPliantPkgID() > 0 && GetAffID() != kAffIdWithoutPackageName ? 952 : 950;
  const std::wstring name = NameFromModule(module, id, kBuiltInFullName);
  State().fullName.Set(name);
  return name;
}

void ReloadProductNames(const platform::resources::ResourceModule* module) {
  State().shortName.Forget();
  State().fullName.Forget();
  GetShortProductName(module);
  GetProductName(module);
}

void StoreLocaleSetting(NrvBKWCore::IRegistryHandler* handler) {
  const std::wstring locale = State().uiLocale.Get().value_or(L"");
  WriteRegString(HKEY_LOCAL_MACHINE, kSettingsKey, L"Locale", locale, handler);
  State().locale.Set(locale);
}

void StoreLcidSetting(NrvBKWCore::IRegistryHandler* handler) {
  const DWORD lcid = State().uiLcid.Get().value_or(0);
  WriteRegDword(HKEY_LOCAL_MACHINE, kSettingsKey, L"LCID", lcid, handler);
  State().lcid.Set(lcid);
}

void ForgetAllProductSettings() {
  Caches& s = State();
  for (auto* cache : {&s.appUrl, &s.deniedUrl, &s.productId, &s.brand, &s.culture, &s.locale, &s.uiLocale,
                      &s.systemLocale, &s.machineName, &s.machineId, &s.shortName, &s.fullName}) {
    cache->Forget();
  }
  for (auto* cache : {&s.affId, &s.pkgId, &s.lcid, &s.disableMui, &s.cobranded, &s.esr, &s.useHttp, &s.uiLcid}) {
    cache->Forget();
  }
  s.lastEol.Forget();
}

}  // namespace client::server

// The platform as the access tests see it: a recording access-control
// engine, a recording hook device, a filter library that can be missing, and
// fixed process and thread ids; every call lands in one transcript.
#pragma once

#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/service/access/access_platform.h"
#include "platform/base/ref_counted.h"
#include "platform/hookdev/testing/recording_hook_device.h"
#include "platform/nrvapfa/apfilt_query.h"
#include "platform/nrvkvga/testing/recording_kvg.h"
#include "platform/text/codec.h"

namespace core::service::testing {

inline constexpr DWORD kTestProcessId = 0x3039;
inline constexpr DWORD kTestThreadId = 0x10932;

class FakeFilter final : public platform::RefCounted<NrvApfa::IApFiltQuery> {
 public:
  const wchar_t* GetVersionText() override { return L"4.2.1"; }
};

struct FakePlatform {
  std::shared_ptr<NrvKvg::testing::Transcript> transcript = std::make_shared<NrvKvg::testing::Transcript>();
  std::shared_ptr<NrvKvg::testing::Failures> failures = std::make_shared<NrvKvg::testing::Failures>();
  bool filterPresent = true;
  bool engineLibraryPresent = true;
  bool devicePresent = true;
  std::set<std::wstring> refusedDevices;

  AccessPlatform Make() {
    AccessPlatform platform;
    auto t = transcript;
    platform.getInterface = [this, t](const wchar_t* library, const char* name, void** object) -> HRESULT {
      *object = nullptr;
      t->Add(L"interface " + std::wstring(library) + L" " + platform::text::Utf8ToWide(name));
      if (std::wstring(library) == NrvApfa::kApfaLibraryName) {
        if (!filterPresent) return static_cast<HRESULT>(ERROR_FILE_NOT_FOUND);
        *object = static_cast<NrvApfa::IApFiltQuery*>(new FakeFilter);
        return S_OK;
      }
      if (!engineLibraryPresent) return static_cast<HRESULT>(ERROR_FILE_NOT_FOUND);
      *object = NrvKvg::testing::NewRecordingFactory(t, failures);
      return S_OK;
    };
    auto log = [t](std::wstring line) { t->Add(std::move(line)); };
    if (devicePresent) {
      platform.openDevice = platform::hookdev::testing::RecordingOpener(log, refusedDevices);
    } else {
      platform.openDevice = [](std::wstring_view, platform::hookdev::DeviceAccess) { return nullptr; };
    }
    platform.unloadKvgLibrary = [t] { t->Add(L"unload nrvkvga.dll"); };
    platform.processId = [] { return kTestProcessId; };
    platform.threadId = [] { return kTestThreadId; };
    return platform;
  }
};

// The lines of a hand-written transcript file: blank lines and lines
// starting with "#" left out.
inline std::vector<std::wstring> ReadTranscript(const std::string& file) {
  std::ifstream in(file);
  std::vector<std::wstring> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    lines.push_back(platform::text::Utf8ToWide(line));
  }
  return lines;
}

// The lines from the first that starts with `from` up to and including the
// first after it that equals `to`.
inline std::vector<std::wstring> Slice(const std::vector<std::wstring>& lines, const std::wstring& from,
                                       const std::wstring& to) {
  std::vector<std::wstring> out;
  bool in = false;
  for (const std::wstring& line : lines) {
    if (!in && line.starts_with(from)) in = true;
    if (!in) continue;
    out.push_back(line);
    if (line == to) break;
  }
  return out;
}

inline std::vector<std::wstring> Starting(const std::vector<std::wstring>& lines, const std::wstring& prefix) {
  std::vector<std::wstring> out;
  for (const std::wstring& line : lines) {
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

}  // namespace core::service::testing

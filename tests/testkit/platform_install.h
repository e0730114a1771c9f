// The platform's install folder as tests set it up for the platform-library
// loader: the build's test signing root trusted under the test root, signed
// libraries copied (with their signatures) into a folder that the registry
// names as the platform's install folder.
#pragma once

#include <filesystem>
#include <string>

#include "common/loader/platform_library_loader.h"
#include "platform/folders/known_folders.h"
#include "platform/registry/winreg.h"
#include "platform/signing/signed_file.h"

namespace testkit {

// Trusts the root certificate ("root.pem") of the test keys in `pkiDir`.
inline void TrustTestSigner(const std::filesystem::path& pkiDir) {
  std::filesystem::create_directories(platform::folders::TrustFolder());
  std::filesystem::copy_file(pkiDir / "root.pem", platform::folders::TrustRootFile(),
                             std::filesystem::copy_options::overwrite_existing);
}

// Copies `library` and its detached signature into `folder`.
inline void InstallSignedLibrary(const std::filesystem::path& library, const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  fs::create_directories(folder);
  fs::copy_file(library, folder / library.filename(), fs::copy_options::overwrite_existing);
  fs::copy_file(platform::signing::SignatureFileFor(library),
                platform::signing::SignatureFileFor(folder / library.filename()),
                fs::copy_options::overwrite_existing);
}

// A copy of `from` named `name` in `folder`, both readable and runnable by
// everyone and written by their owner only: what an installed program looks
// like when the test runs as root.
inline std::filesystem::path InstallProgram(const std::filesystem::path& from, const std::filesystem::path& folder,
                                            const std::string& name) {
  namespace fs = std::filesystem;
  constexpr fs::perms kInstalled = static_cast<fs::perms>(0755);
  fs::create_directories(folder);
  fs::permissions(folder, kInstalled);
  const fs::path to = folder / name;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, kInstalled);
  return to;
}

// Names `folder` as the platform's install folder; false when the registry
// cannot be written.
inline bool SetPlatformInstallFolder(const std::filesystem::path& folder) {
  const std::wstring text = folder.wstring();
  return RegSetKeyValueW(HKEY_LOCAL_MACHINE, common::loader::kPlatformKey, common::loader::kInstallDirValue, REG_SZ,
                         text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

}  // namespace testkit

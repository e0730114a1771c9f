#include "updater/update_package.h"

#include <vector>

#include "common/md5/md5_checksum.h"
#include "common/refreshd/refreshd_names.h"
#include "platform/launch/file_identity.h"
#include "platform/launch/installer_process.h"
#include "platform/launch/private_copy.h"
#include "platform/launch/transient_unit.h"
#include "platform/registry/reg_key.h"
#include "platform/signing/signed_file.h"
#include "platform/signing/trust_roots.h"
#include "platform/text/ascii_case.h"
#include "platform/text/codec.h"
#include "updater/package_version.h"
#include "updater/update_staging.h"

namespace updater {

namespace {

namespace fs = std::filesystem;
using common::refreshd::kUpdatesKey;

std::wstring ReadHklmString(const wchar_t* key, const wchar_t* name) {
  platform::registry::RegKey opened;
  std::wstring value;
  if (opened.Open(HKEY_LOCAL_MACHINE, key, KEY_QUERY_VALUE | KEY_WOW64_32KEY) != ERROR_SUCCESS ||
      opened.QueryString(name, value) != ERROR_SUCCESS) {
    return {};
  }
  value.resize(std::wstring_view(value.c_str()).size());
  return value;
}

void SetHklmFlag(const wchar_t* key, const wchar_t* name) {
  platform::registry::RegKey opened;
  if (opened.Create(HKEY_LOCAL_MACHINE, key, KEY_ALL_ACCESS | KEY_WOW64_32KEY) == ERROR_SUCCESS) {
    opened.SetDword(name, 1);
  }
}

fs::path SignatureOf(const fs::path& file) { return platform::signing::SignatureFileFor(file); }

// The package and its signature, opened with the requester's rights.
struct OpenedPackage {
  platform::UniqueFd package;
  platform::UniqueFd signature;
};

OpenedPackage OpenAsRequester(const UpdateRequester& requester, const fs::path& path) {
  OpenedPackage opened;
  platform::launch::RunWithFileIdentity(requester.uid, requester.gid, [&] {
    opened.package = platform::launch::OpenRegularFile(path);
    opened.signature = platform::launch::OpenRegularFile(SignatureOf(path));
  });
  return opened;
}

// The installer restarts this service, so on a machine that systemd runs it
// runs as a job of systemd's own, a transient unit named for its run
// folder, not in this service's unit, where it would outlive the service's
// stop. Where systemd cannot take it (or under a test's root), it runs
// from this process as before.
platform::launch::InstallerRun RunInstaller(const fs::path& staged, const std::vector<std::string>& arguments,
                                            const UpdateRunOptions& options,
                                            const std::function<void(const std::wstring&)>& log) {
  if (platform::launch::TransientUnitsAvailable()) {
    std::string run = staged.parent_path().filename().string();
    if (run.rfind(kStagingRunPrefix, 0) == 0) run.erase(0, std::string_view(kStagingRunPrefix).size());
    const std::string unit = std::string(kInstallerUnitPrefix) + run + ".service";
    const platform::launch::TransientUnitRun ran =
        platform::launch::RunProgramInTransientUnit(unit, staged, arguments, options.wait, options.stopFd);
    if (ran.queued) {
      log(L"the installer was started as the unit " + platform::text::Utf8ToWide(unit));
      return ran.run;
    }
    log(L"the installer runs inside the update service: " + platform::text::Utf8ToWide(ran.error));
  }
  return platform::launch::RunProgramAndWait(staged, arguments, options.wait, options.stopFd);
}

}  // namespace

const wchar_t* UpdateOutcomeName(UpdateOutcome outcome) {
  switch (outcome) {
    case UpdateOutcome::NoPackage: return L"no package recorded";
    case UpdateOutcome::PathTooLong: return L"package path too long";
    case UpdateOutcome::Missing: return L"package missing or unreadable";
    case UpdateOutcome::ChecksumMismatch: return L"checksum mismatch";
    case UpdateOutcome::BadSignature: return L"signature not valid";
    case UpdateOutcome::NoVersion: return L"the package declares no version";
    case UpdateOutcome::Older: return L"older than the installed version";
    case UpdateOutcome::NotStarted: return L"installer could not be started";
    case UpdateOutcome::AlreadyStarted: return L"this package was started already";
    case UpdateOutcome::Interrupted: return L"installer still running, left running";
    case UpdateOutcome::Installed: return L"installer ended";
  }
  return L"?";
}

std::wstring PackageFileName(std::wstring_view path) {
  const std::size_t slash = path.find_last_of(L"\\/");
  return std::wstring(slash == std::wstring_view::npos ? path : path.substr(slash + 1));
}

UpdateOutcome RunUpdatePackage(const UpdateRequester& requester, const UpdateRunOptions& options) {
  auto log = [&](const std::wstring& line) {
    if (options.log) options.log(line);
  };
  const std::wstring path = ReadHklmString(kUpdatesKey, common::refreshd::kUpdateFileValue);
  if (path.empty()) return UpdateOutcome::NoPackage;
  if (path.size() >= kMaxPackagePathChars) return UpdateOutcome::PathTooLong;
  const std::wstring fileName = PackageFileName(path);
  if (fileName.empty() || fileName == L"." || fileName == L"..") return UpdateOutcome::Missing;

  const fs::path packagePath(platform::text::WideToUtf8(path));
  OpenedPackage opened = OpenAsRequester(requester, packagePath);
  if (!opened.package) return UpdateOutcome::Missing;

  StagingRun run(options.stagingFolder);
  if (!run.IsOpen()) {
    log(L"cannot stage the package: " + platform::text::Utf8ToWide(options.stagingFolder.string()) +
        L" is not a folder of root's alone");
    return UpdateOutcome::NotStarted;
  }
  const std::string stagedName = platform::text::WideToUtf8(fileName);
  const fs::path staged = run.Folder() / stagedName;
  if (!run.Copy(opened.package.Get(), stagedName)) {
    log(L"cannot copy the package " + path);
    return UpdateOutcome::NotStarted;
  }
  // A missing signature is left missing: the check below refuses it.
  if (opened.signature) run.Copy(opened.signature.Get(), SignatureOf(staged).filename().string());
  opened = {};

  const std::wstring expected = ReadHklmString(kUpdatesKey, common::refreshd::kUpdateFileMd5Value);
  const std::wstring actual = CMD5Checksum::GetFileMD5(staged);
  UpdateOutcome refused = UpdateOutcome::Installed;
  std::wstring detail;
  if (actual.empty() || !platform::text::EqualsNoCase(actual, expected)) {
    refused = UpdateOutcome::ChecksumMismatch;
  } else if (platform::signing::VerifySignedFile(
                 staged, platform::signing::TrustRoots::FromPemFile(options.trustRootFile)) != S_OK) {
    refused = UpdateOutcome::BadSignature;
  } else {
    // Only a signed package's word on its version counts.
    const std::wstring declared = ReadPackageVersion(staged);
    const std::wstring installed = InstalledAppVersion();
    switch (JudgePackageVersion(declared, installed)) {
      case VersionVerdict::NotDeclared: refused = UpdateOutcome::NoVersion; break;
      case VersionVerdict::Older:
        refused = UpdateOutcome::Older;
        detail = L" (" + declared + L", installed " + installed + L")";
        break;
      case VersionVerdict::Accepted: break;
    }
  }
  if (refused != UpdateOutcome::Installed) {
    log(L"refused the package " + path + L": " + UpdateOutcomeName(refused) + detail);
    return refused;
  }

  // Recorded before the run: a service stopped while it waits (the
  // package's own installer restarts it) still knows the package.
  std::string md5 = platform::text::WideToUtf8(actual);
  for (char& c : md5) c = platform::text::AsciiLower(c);
  if (run.LastStarted() == md5) {
    log(L"refused the package " + path + L": " + UpdateOutcomeName(UpdateOutcome::AlreadyStarted));
    return UpdateOutcome::AlreadyStarted;
  }
  if (!run.RecordStarted(md5)) {
    log(L"cannot record the package " + path + L" as started; it does not run");
    return UpdateOutcome::NotStarted;
  }

  const std::vector<std::string> arguments = {stagedName, "/s", "/qu"};
  const platform::launch::InstallerRun ran = RunInstaller(staged, arguments, options, log);
  if (!ran.started) {
    run.ForgetStarted();
    log(L"cannot start the package " + path);
    return UpdateOutcome::NotStarted;
  }
  if (ran.ended && ran.exitCode != 0) run.ForgetStarted();
  if (!ran.ended) {
    // The installer may still read its own files; the next start of the
    // service removes the folder once nothing uses it.
    run.Keep();
    log(L"the package " + path + L" still runs; left running");
    return UpdateOutcome::Interrupted;
  }
  SetHklmFlag(kUpdatesKey, common::refreshd::kInstallationSuccessValue);
  log(L"ran the package " + path + L" (exit code " + std::to_wstring(ran.exitCode) + L")");
  return UpdateOutcome::Installed;
}

}  // namespace updater

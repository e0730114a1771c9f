// The client's road laid out under the root as an installed machine has it,
// for a program that runs the member's real client (ksd) behind the core:
// the signed client program and what it needs beside it, the platform's
// access-control libraries, the member's home, the desktop shell whose
// environment the core's launcher hands the client, the client's settings
// that point it at the web service, and the member's remembered login.
//
// Shared by the end-to-end tests of the client road and by the bench's
// set-up tool (bench/ksdroad), so both run the road the same way. Without
// GoogleTest: each step returns its error as text (empty when done).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/registry/winreg.h"
#include "platform/text/codec.h"
#include "tests/e2e/user_process.h"
#include "tests/testkit/platform_install.h"

namespace e2e {

// The built pieces the road installs.
struct ClientRoadFiles {
  std::filesystem::path ksd;            // the client program (signed)
  std::filesystem::path view;           // ksview, which shows the client's pages
  std::filesystem::path coreLibrary;    // the signed core client library
  std::filesystem::path tonguePick;     // the language library (signed)
  std::filesystem::path toastBridge;    // the toast bridge (signed)
  std::filesystem::path resources;      // the resource bundle's folder
  std::filesystem::path kvgaLibrary;    // the platform's access-control libraries (signed)
  std::filesystem::path apfaLibrary;
};

inline constexpr const wchar_t* kClientRoadSettings = L"Software\\Brackwater\\Settings";
// The program the member's desktop runs as its shell (a copy of sleep), in
// the folder `programs`; the core's launcher gives the client its
// environment.
inline constexpr const char* kClientRoadDesktop = "ksdesktop";

// The web service's name, the word it shares with the client, and the
// domain the core lets through before the login.
inline constexpr const char* kClientRoadServiceHost = "services.kinshield.net";
inline constexpr const char* kClientRoadServiceWord = "TwelveLetter";
inline constexpr const char* kClientRoadWebDomain = "kinshield.net";

// The core's rule that lets the client's own connections pass unfiltered:
// the client carries the maker's signature, which the core leaves alone;
// here the maker is the build's test signer, named to the core as the
// product's own (sent on the core's filter pipe, "BKWCore_Filter").
inline constexpr const char* kClientRoadOwnTrafficRule =
    "<content-filter command=\"IgnoreAppWithCertificateName\" usersid=\"\" "
    "argument1=\"Kinshield Test Code Signing\"/>";

// The stand-in of the web service and the categorisation server (the
// program `standin`) on 127.0.0.1:443 under the names `hosts`, its data and
// test CA ("ca.pem") in `folder`, seeded with `seeds` in turn, its requests
// logged to folder/requests.log.
inline std::vector<std::string> ClientRoadServiceCommand(const std::filesystem::path& standin,
                                                         const std::filesystem::path& folder,
                                                         const std::vector<std::filesystem::path>& seeds,
                                                         const std::vector<std::string>& hosts) {
  std::vector<std::string> argv = {standin.string(), "--db", (folder / "service.sqlite").string()};
  for (const auto& seed : seeds) argv.insert(argv.end(), {"--seed", seed.string()});
  argv.insert(argv.end(), {"--listen", "127.0.0.1:443", "--certs", folder.string()});
  for (const auto& host : hosts) argv.insert(argv.end(), {"--host", host});
  argv.insert(argv.end(), {"--word", kClientRoadServiceWord, "--log", (folder / "requests.log").string(),
                           "--categorisation", "0"});
  return argv;
}

inline std::string SetClientRoadText(const wchar_t* name, const std::string& text) {
  const std::wstring wide = platform::text::Utf8ToWide(text);
  if (RegSetKeyValueW(HKEY_LOCAL_MACHINE, kClientRoadSettings, name, REG_SZ, wide.c_str(),
                      static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t))) != ERROR_SUCCESS) {
    return "cannot write the setting " + platform::text::WideToUtf8(name);
  }
  return {};
}

// Installs the road's programs and libraries under `root` (the folders the
// core and the platform loader look in), the home of the member's account
// `userName` (uid `uid`), the client's full log level, and the desktop shell
// in `programs` named in the setting the launcher reads. The platform's
// install folder and trusted signer must be set already.
inline std::string InstallClientRoad(const ClientRoadFiles& files, const std::filesystem::path& root,
                                     std::uint32_t uid, const std::string& userName,
                                     const std::filesystem::path& programs) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path platformFolder = root / "opt" / "norvane";
  const fs::path folder = root / "opt" / "kinshield";
  try {
    // Access protection runs, as on an installed machine.
    testkit::InstallSignedLibrary(files.kvgaLibrary, platformFolder);
    testkit::InstallSignedLibrary(files.apfaLibrary, platformFolder);

    // The user's home under the root holds its registry hive and logs; the
    // client's main log writes every level.
    const fs::path home = root / "home" / userName;
    fs::create_directories(home);
    if (chown(home.c_str(), uid, uid) != 0) return "cannot give " + home.string() + " to the member";

    // The client program where the core looks for it, the view beside it,
    // the core client library where the platform's libraries are, and what
    // the client needs to start: the language library, the toast bridge and
    // the resource bundle.
    testkit::InstallSignedLibrary(files.ksd, folder);
    chmod((folder / "ksd").c_str(), 0755);
    testkit::InstallProgram(files.view, folder, "ksview");
    testkit::InstallSignedLibrary(files.coreLibrary, platformFolder);
    testkit::InstallSignedLibrary(files.tonguePick, folder);
    testkit::InstallSignedLibrary(files.toastBridge, folder);
    const fs::path share = root / "usr" / "share" / "kinshield";
    fs::create_directories(share);
    fs::copy(files.resources, share, fs::copy_options::recursive | fs::copy_options::overwrite_existing);

    // The member's desktop shell, named in the setting.
    fs::create_directories(programs);
    fs::copy_file("/bin/sleep", programs / kClientRoadDesktop, fs::copy_options::overwrite_existing);
    chmod((programs / kClientRoadDesktop).c_str(), 0755);
  } catch (const fs::filesystem_error& failure) {
    return failure.what();
  }
  const DWORD everyLevel = 15;
  if (RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Brackwater\\Logging\\ksd", L"LogLevel", REG_DWORD,
                      &everyLevel, sizeof everyLevel) != ERROR_SUCCESS) {
    return "cannot write the client's log level";
  }
  const wchar_t shells[] = L"ksdesktop\0";
  if (RegSetKeyValueW(HKEY_LOCAL_MACHINE, kClientRoadSettings, L"DesktopShells", REG_MULTI_SZ, shells,
                      sizeof shells) != ERROR_SUCCESS) {
    return "cannot write the desktop shells";
  }
  return {};
}

// Points the client at the web service: its host name, the CA that signed
// its certificate (`caFile`), its word; the core lets the service's domain
// through before the login; no parent account is remembered from an
// earlier login.
inline std::string PointClientAtService(const std::filesystem::path& caFile) {
  for (const auto& [name, text] : std::vector<std::pair<const wchar_t*, std::string>>{
           {L"AppURL", kClientRoadServiceHost},
           {L"ServiceCAFile", caFile.string()},
           {L"ServiceWord", kClientRoadServiceWord},
           {L"WebDomain", kClientRoadWebDomain}}) {
    if (std::string error = SetClientRoadText(name, text); !error.empty()) return error;
  }
  HKEY settings = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kClientRoadSettings, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, &settings) !=
      ERROR_SUCCESS) {
    return "cannot open the client's settings";
  }
  RegDeleteValueW(settings, L"LastAdminUser");
  RegCloseKey(settings);
  return {};
}

// The login the member's client finds remembered: sealed with the member's
// own key (root's half, by `savedLogin` run as root) and stored in her hive
// (by `savedLogin` run as her); only the client the core starts for her
// holds that key.
inline std::string RememberLogin(const std::filesystem::path& savedLogin, std::uint32_t uid, const std::string& member,
                                 const std::string& password, const std::vector<std::string>& environment) {
  RunResult sealed = RunAs(0, {savedLogin.string(), "--seal-for", std::to_string(uid), member, password}, environment);
  if (sealed.exitCode != 0) return "cannot seal the login: " + sealed.output;
  while (!sealed.output.empty() && sealed.output.back() == '\n') sealed.output.pop_back();
  const RunResult remembered = RunAs(uid, {savedLogin.string(), "--store", sealed.output}, environment);
  if (remembered.exitCode != 0) return "cannot store the login: " + remembered.output;
  return {};
}

}  // namespace e2e

// ksdroad: lays the member's real client road out under the root that
// KINSHIELD_ROOT names, for bench/side_by_side.sh's row where the member's
// own client (ksd) answers the core's questions, with the end-to-end tests'
// own set-up code (tests/e2e/client_road_install.h).
//
//   ksdroad service FOLDER SEED.sql...
//       becomes the stand-in of the web service and the categorisation
//       server (exec) on 127.0.0.1:443, its data and test CA (FOLDER/ca.pem)
//       in FOLDER, seeded with the fixture family and then each SEED.sql.
//   ksdroad install UID USER PROGRAMS CA MEMBER PASSWORD
//       (as root; the platform's install folder and trusted signer already
//       set) installs the signed client and what it needs, the member's home
//       and desktop shell (in PROGRAMS), points the client at the service
//       whose CA is CA, and remembers MEMBER's login for uid UID (account
//       USER). Prints what the caller needs, one "NAME VALUE" a line:
//       "desktop" (the shell program to run as the member), "client" (the
//       installed ksd, whose process the core starts), "rule" (the core's
//       filter command that lets the client's own traffic pass).
//
// Exit status: 0 when done, 1 when a step failed (its error on stderr), 2
// for a bad command line.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "tests/e2e/client_road_install.h"

namespace {

namespace fs = std::filesystem;

int Usage() {
  std::cerr << "usage: ksdroad service FOLDER SEED.sql...\n"
               "       ksdroad install UID USER PROGRAMS CA MEMBER PASSWORD\n";
  return 2;
}

int Fail(const std::string& error) {
  std::cerr << "ksdroad: " << error << "\n";
  return 1;
}

int RunService(const fs::path& folder, const std::vector<fs::path>& seeds) {
  std::vector<fs::path> all = {KS_STANDIN_FIXTURE};
  all.insert(all.end(), seeds.begin(), seeds.end());
  const std::vector<std::string> command =
      e2e::ClientRoadServiceCommand(KS_STANDIN_PROGRAM, folder, all, {e2e::kClientRoadServiceHost});
  std::vector<char*> argv;
  for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  return Fail(std::string("cannot run the stand-in: ") + std::strerror(errno));
}

int Install(std::uint32_t uid, const std::string& user, const fs::path& programs, const fs::path& caFile,
            const std::string& member, const std::string& password) {
  const char* rootText = std::getenv("KINSHIELD_ROOT");
  if (rootText == nullptr || *rootText == '\0') return Fail("KINSHIELD_ROOT is not set");
  const fs::path root = rootText;
  const e2e::ClientRoadFiles files = {KS_KSD_PROGRAM,        KS_VIEW_PROGRAM,        KS_NRVBKWCORE_LIBRARY,
                                      KS_TONGUEPICK_LIBRARY, KS_TOASTBRIDGE_LIBRARY, KS_RESOURCE_MODULES_DIR,
                                      KS_NRVKVGA_LIBRARY,    KS_NRVAPFA_LIBRARY};
  if (std::string error = e2e::InstallClientRoad(files, root, uid, user, programs); !error.empty()) return Fail(error);
  if (std::string error = e2e::PointClientAtService(caFile); !error.empty()) return Fail(error);
  const std::vector<std::string> environment = {"KINSHIELD_ROOT=" + root.string(), "HOME=/"};
  if (std::string error = e2e::RememberLogin(KS_SAVEDLOGIN_PROGRAM, uid, member, password, environment);
      !error.empty()) {
    return Fail(error);
  }
  std::cout << "desktop " << (programs / e2e::kClientRoadDesktop).string() << "\n"
            << "client " << (root / "opt" / "kinshield" / "ksd").string() << "\n"
            << "rule " << e2e::kClientRoadOwnTrafficRule << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "service") == 0) {
    return RunService(argv[2], std::vector<fs::path>(argv + 3, argv + argc));
  }
  if (argc == 8 && std::strcmp(argv[1], "install") == 0) {
    std::uint32_t uid = 0;
    const char* end = argv[2] + std::strlen(argv[2]);
    if (std::from_chars(argv[2], end, uid).ptr != end || uid == 0) return Usage();
    return Install(uid, argv[3], argv[4], argv[5], argv[6], argv[7]);
  }
  return Usage();
}

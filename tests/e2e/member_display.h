// A display of the test user's own, for the end-to-end tests that look at
// the windows of her client: Xvfb on a display it picks itself (so runs side
// by side never meet), opened only with a cookie that is hers (a file she
// owns, as her session's XAUTHORITY is). The test reads the screen with the
// same cookie: a window found by its title, its picture, and whether that
// picture shows more than one colour.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/base/unique_fd.h"
#include "tests/e2e/core_e2e_support.h"
#include "tests/e2e/user_process.h"
#include "tests/testkit/wait_until.h"

namespace e2e {

class MemberDisplay {
 public:
  // Starts the server; error() says why when it could not. `folder` holds
  // its cookies and output.
  MemberDisplay(std::uint32_t uid, const std::filesystem::path& folder) : m_authority(folder / "member.Xauthority") {
    std::random_device random;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string cookie;
    for (int i = 0; i < 32; ++i) cookie += kHex[random() % 16];
    // The server takes every cookie of its file, whatever display it names;
    // the display is known only once the server has picked it.
    const std::filesystem::path serverAuthority = folder / "server.Xauthority";
    // xauth writes into files that are there (it would complain of new ones).
    std::ofstream(serverAuthority).flush();
    std::ofstream(m_authority).flush();
    if (RunAs(0, {"/usr/bin/xauth", "-q", "-f", serverAuthority.string(), "add", ":0", ".", cookie}, Environment())
            .exitCode != 0) {
      m_error = "xauth could not write the server's cookie";
      return;
    }
    const std::filesystem::path number = folder / "xvfb.display";
    m_server = std::make_unique<Background>(
        0,
        std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-auth", serverAuthority.string(), "-nolisten",
                                 "tcp", "-screen", "0", "1280x800x24"},
        Environment(), number.string(), (folder / "xvfb.err").string());
    testkit::WaitUntil([&] { return ReadFile(number).find('\n') != std::string::npos || !m_server->running(); },
                       kStartLimit, std::chrono::milliseconds(20));
    const std::string picked = ReadFile(number);
    if (picked.find('\n') == std::string::npos) {
      m_error = "Xvfb picked no display: " + ReadFile(folder / "xvfb.err");
      return;
    }
    m_display = ":" + picked.substr(0, picked.find('\n'));
    if (RunAs(0, {"/usr/bin/xauth", "-q", "-f", m_authority.string(), "add", m_display, ".", cookie}, Environment())
            .exitCode != 0 ||
        !GiveToMember(m_authority, uid)) {
      m_error = "xauth could not write her cookie";
    }
  }

  // The cookie file becomes hers, changed through its descriptor (never
  // through a path that could have become a link).
  static bool GiveToMember(const std::filesystem::path& file, std::uint32_t uid) {
    const platform::UniqueFd fd(open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    return fd && fchown(fd.Get(), uid, uid) == 0 && fchmod(fd.Get(), 0600) == 0;
  }

  const std::string& error() const { return m_error; }
  // ":<n>".
  const std::string& name() const { return m_display; }

  // The test's environment with her display and cookie, as her desktop has them.
  std::vector<std::string> Environment() const {
    std::vector<std::string> environment = e2e::Environment();
    environment.push_back("DISPLAY=" + m_display);
    environment.push_back("XAUTHORITY=" + m_authority.string());
    return environment;
  }

  // The window shown now whose title is `title` (an extended regular
  // expression); empty when there is none.
  std::string ShownWindow(const std::string& title) const {
    const RunResult found = RunAs(0, {"/usr/bin/xdotool", "search", "--onlyvisible", "--name", title}, Environment());
    return found.output.substr(0, found.output.find('\n'));
  }

  // Saves the picture of window `xid` as the PNG `file`; whether it could.
  bool SaveShot(const std::string& xid, const std::filesystem::path& file) const {
    return RunAs(0, {"/usr/bin/import", "-window", xid, file.string()}, Environment()).exitCode == 0;
  }

  // How many colours the picture `file` holds (0: it could not be read).
  static std::size_t Colours(const std::filesystem::path& file) {
    const RunResult counted = RunAs(0, {"/usr/bin/convert", file.string(), "-format", "%k", "info:"}, e2e::Environment());
    try {
      return counted.exitCode == 0 ? std::stoul(counted.output) : 0;
    } catch (const std::exception&) {
      return 0;
    }
  }

 private:
  std::filesystem::path m_authority;
  std::string m_display;
  std::string m_error;
  std::unique_ptr<Background> m_server;
};

}  // namespace e2e

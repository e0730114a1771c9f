#include "platform/launch/session_environment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/folders/known_folders.h"

namespace platform::launch {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

std::string Block(std::initializer_list<std::string> entries) {
  std::string block;
  for (const std::string& e : entries) {
    block += e;
    block.push_back('\0');
  }
  return block;
}

TEST(SessionEnvironment, ParsesABlockAndSkipsWhatIsNoVariable) {
  const struct {
    const char* what;
    std::string block;
    Entries entries;
  } cases[] = {
      {"plain", Block({"A=1", "B=two=2"}), {{"A", "1"}, {"B", "two=2"}}},
      {"empty value", Block({"A="}), {{"A", ""}}},
      {"no equals sign", Block({"JUNK", "A=1"}), {{"A", "1"}}},
      {"empty name", Block({"=x", "A=1"}), {{"A", "1"}}},
      {"empty entries", std::string("\0\0A=1\0\0", 7), {{"A", "1"}}},
      {"last entry without its NUL", std::string("A=1\0B=2", 7), {{"A", "1"}, {"B", "2"}}},
      {"an entry too long to keep", Block({"A=" + std::string(kMaxEnvironmentEntryBytes, 'x'), "B=2"}), {{"B", "2"}}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseEnvironmentBlock(c.block), c.entries) << c.what;

  std::string many;
  for (std::size_t i = 0; i < kMaxEnvironmentEntries + 10; ++i) {
    many += 'V';
    many += std::to_string(i);
    many += "=1";
    many += '\0';
  }
  EXPECT_EQ(ParseEnvironmentBlock(many).size(), kMaxEnvironmentEntries);
}

TEST(SessionEnvironment, TakesTheSessionFromTheDesktopAndTheRestFromTheAccount) {
  AccountInfo account;
  account.uid = 4242;
  account.gid = 4242;
  account.name = "kim";
  account.home = "/home/kim";
  account.shell = "/bin/bash";
  const std::string desktop = Block({
      "DISPLAY=:0", "WAYLAND_DISPLAY=wayland-0", "XDG_RUNTIME_DIR=/run/user/4242",
      "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/4242/bus", "LANG=de_DE.UTF-8", "LC_MESSAGES=fr_FR.UTF-8",
      "DISPLAY=:9",  // a second one does not win
      "LD_PRELOAD=/home/kim/evil.so", "PATH=/home/kim/bin:/usr/bin", "HOME=/elsewhere", "USER=root",
      "KINSHIELD_ROOT=/home/kim/fake", "LC_=x",
  });
  const std::vector<std::string> env = BuildUserEnvironment(desktop, account);
  auto has = [&](const std::string& entry) { return std::find(env.begin(), env.end(), entry) != env.end(); };
  auto named = [&](const std::string& name) {
    return std::count_if(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
  };
  for (const char* kept : {"DISPLAY=:0", "WAYLAND_DISPLAY=wayland-0", "XDG_RUNTIME_DIR=/run/user/4242",
                           "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/4242/bus", "LANG=de_DE.UTF-8",
                           "LC_MESSAGES=fr_FR.UTF-8", "HOME=/home/kim", "USER=kim", "LOGNAME=kim",
                           "SHELL=/bin/bash", "PATH=/usr/local/bin:/usr/bin:/bin"}) {
    EXPECT_TRUE(has(kept)) << kept;
  }
  for (const char* name : {"DISPLAY", "HOME", "USER", "PATH", "KINSHIELD_ROOT"}) EXPECT_LE(named(name), 1) << name;
  EXPECT_EQ(named("LD_PRELOAD"), 0);
  EXPECT_EQ(named("LC_"), 0);
  // The suite's root is this process's, never the desktop's.
  EXPECT_TRUE(has(std::string(folders::kRootVariable) + "=" + folders::Root().string()));
}

}  // namespace
}  // namespace platform::launch

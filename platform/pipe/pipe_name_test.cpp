#include "platform/pipe/pipe_name.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/folders/known_folders.h"
#include "tests/testkit/test_root.h"

namespace platform::pipe {
namespace {

TEST(PipeName, MapsServiceAndUserPipesToTheirFolders) {
  struct Case {
    std::wstring name;
    bool perUser;
    std::uint32_t uid;
    std::string file;
  };
  const std::vector<Case> cases = {
      {L"BKWCore_Filter", false, 0, "BKWCore_Filter"},
      {L"\\\\.\\pipe\\BKWCore_Update", false, 0, "BKWCore_Update"},
      {L"\\\\.\\PIPE\\BKWCore_Update", false, 0, "BKWCore_Update"},
      {L"BKWCore_Listener-S-1-22-1-1000", true, 1000, "BKWCore_Listener-S-1-22-1-1000"},
      {L"\\\\.\\pipe\\BKWCore_Listener-S-1-22-1-0", true, 0, "BKWCore_Listener-S-1-22-1-0"},
      {L"BKWCore_Listener-S-1-5-18", true, 0, "BKWCore_Listener-S-1-5-18"},
      {L"BKWCore_Listener-S-1-22-1-4294967294", true, 4294967294u, "BKWCore_Listener-S-1-22-1-4294967294"},
      {L"Caf\x00E9", false, 0, "Caf\xC3\xA9"},
  };
  for (const Case& c : cases) {
    PipeAddress a;
    ASSERT_EQ(ResolvePipeName(c.name, a), PipeResult::Ok) << c.file;
    EXPECT_EQ(a.perUser, c.perUser) << c.file;
    EXPECT_EQ(a.name, c.file);
    const auto folder = c.perUser ? folders::UserClientFolder(c.uid) : folders::SocketFolder();
    EXPECT_EQ(a.folder, folder) << c.file;
    EXPECT_EQ(a.socketPath, folder / c.file);
    if (c.perUser) {
      EXPECT_EQ(a.userId, c.uid) << c.file;
    }
  }
}

TEST(PipeName, RefusesNamesThatLeaveTheFolderOrNameNoUser) {
  const std::vector<std::wstring> bad = {
      L"",
      L"\\\\.\\pipe\\",
      L".",
      L"..",
      L"../etc/passwd",
      L"a/b",
      L"x..y",
      std::wstring(L"a\0b", 3),
      L"tab\there",
      std::wstring(1, static_cast<wchar_t>(0xD800)),
      std::wstring(256, L'n'),
      L"BKWCore_Listener-",                       // no SID could be read
      L"BKWCore_Listener-S-1-22-1-",
      L"BKWCore_Listener-S-1-22-1-01000",         // a second spelling of uid 1000
      L"BKWCore_Listener-S-1-22-1-4294967295",    // (uid_t)-1
      L"BKWCore_Listener-S-1-22-1-99999999999",
      L"BKWCore_Listener-S-1-22-1-10x",
      L"BKWCore_Listener-S-1-5-21-1-2-3-1001",
      L"BKWCore_Listener-S-1-22-1-1000/../../x",
  };
  for (const std::wstring& name : bad) {
    PipeAddress a;
    a.name = "untouched";
    EXPECT_EQ(ResolvePipeName(name, a), PipeResult::InvalidName) << name.size();
    EXPECT_EQ(a.name, "untouched");
  }
}

TEST(PipeName, PathThatDoesNotFitASocketAddressIsRefused) {
  PipeAddress a;
  // 255 bytes is a valid file name but no socket address holds it.
  EXPECT_EQ(ResolvePipeName(std::wstring(200, L'p'), a), PipeResult::PathTooLong);
}

TEST(PipeName, EveryResultHasAWin32NumberAndAName) {
  struct Case {
    PipeResult result;
    DWORD error;
  };
  const std::vector<Case> cases = {
      {PipeResult::Ok, ERROR_SUCCESS},
      {PipeResult::NoServer, ERROR_FILE_NOT_FOUND},
      {PipeResult::Busy, ERROR_PIPE_BUSY},
      {PipeResult::TimedOut, ERROR_SEM_TIMEOUT},
      {PipeResult::Cancelled, ERROR_OPERATION_ABORTED},
      {PipeResult::PeerClosed, ERROR_BROKEN_PIPE},
      {PipeResult::TooLarge, ERROR_MESSAGE_EXCEEDS_MAX_SIZE},
      {PipeResult::AccessDenied, ERROR_ACCESS_DENIED},
      {PipeResult::InvalidName, ERROR_INVALID_NAME},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToWin32Error(c.result), c.error) << PipeResultName(c.result);
    EXPECT_STRNE(PipeResultName(c.result), "Unknown");
  }
}

// A kept address is the same object while the root stays, follows the root
// when it changes (never a socket under the old one), and a name that does
// not resolve is never kept.
TEST(PipeName, KeptAddressFollowsTheRoot) {
  const std::string original = folders::Root().string();
  const std::wstring name = L"BKWCore_Listener-S-1-22-1-4242";
  PipeResult result = PipeResult::IoError;
  const std::shared_ptr<const PipeAddress> first = KeptPipeAddress(name, result);
  ASSERT_EQ(result, PipeResult::Ok);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(KeptPipeAddress(name, result), first);
  EXPECT_EQ(first->socketPath, folders::UserClientFolder(4242) / "BKWCore_Listener-S-1-22-1-4242");

  const std::filesystem::path other = testkit::MakeTempDir("other-root");
  ASSERT_EQ(::setenv(folders::kRootVariable, other.c_str(), 1), 0);
  const std::shared_ptr<const PipeAddress> moved = KeptPipeAddress(name, result);
  ASSERT_EQ(::setenv(folders::kRootVariable, original.c_str(), 1), 0);
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->socketPath, other / "run/kinshield/client/4242/BKWCore_Listener-S-1-22-1-4242");
  EXPECT_EQ(KeptPipeAddress(name, result)->socketPath, first->socketPath);
  EXPECT_EQ(first->socketPath.native().rfind(original, 0), 0u);  // the kept one never changed

  // A service pipe and a bad name side by side on one thread.
  const std::shared_ptr<const PipeAddress> service = KeptPipeAddress(L"\\\\.\\pipe\\BKWCore_Filter", result);
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->socketPath, folders::SocketFolder() / "BKWCore_Filter");
  result = PipeResult::Ok;
  EXPECT_EQ(KeptPipeAddress(L"../x", result), nullptr);
  EXPECT_EQ(result, PipeResult::InvalidName);
}

}  // namespace
}  // namespace platform::pipe

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/inet/internet_access.h"
#include "platform/http/testing/stand_in_ftp_server.h"
#include "tests/testkit/test_root.h"

namespace common::inet {
namespace {

using platform::http::testing::StandInFtpServer;

std::string ReadLocalFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class InternetFtpTest : public ::testing::Test {
 protected:
  InternetFtpTest() : server("fred", "s3cret"), folder(testkit::MakeTempDir("ftp")) {
    access.m_User = L"fred";
    access.m_Password = L"s3cret";
    access.m_ConnectTimeoutMs = 2000;
    access.m_ReceiveTimeoutMs = 2000;
    access.m_TransferTimeoutMs = 5000;
  }

  std::wstring Server() const { return L"127.0.0.1:" + std::to_wstring(server.port()); }
  bool Saw(const std::string& command) const {
    const auto commands = server.Commands();
    return std::find(commands.begin(), commands.end(), command) != commands.end();
  }

  StandInFtpServer server;
  std::filesystem::path folder;
  CInternetAccess access;
  std::int32_t status = -1;
  std::wstring statusText;
};

TEST_F(InternetFtpTest, DownloadBuildsThePathFromServerFolderAndFile) {
  const std::string content = std::string("\0\1\2 bytes \xff", 12) + std::string(9000, 'q');
  server.AddFile("/pub/files/report 1.bin", content);
  struct Case {
    std::wstring server;
    const wchar_t* folder;
  };
  const Case cases[] = {
      {Server(), L"pub/files"},
      {L"  FTP://" + Server() + L"/ ", L"/pub/files/"},
      {L"ftp:" + Server(), L"/pub/files"},
      {Server() + L"/pub", L"files"},
  };
  for (const Case& c : cases) {
    const std::filesystem::path local = folder / "report.bin";
    EXPECT_TRUE(access.FtpDownload(c.server, c.folder, L"report 1.bin", local.wstring(), status, statusText))
        << statusText;
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadLocalFile(local), content);
  }
  EXPECT_TRUE(Saw("CWD pub/files"));
  EXPECT_TRUE(Saw("RETR report 1.bin"));
}

TEST_F(InternetFtpTest, LoginInTheServerTextIsForThisCallOnly) {
  server.AddFile("/f.txt", "content");
  access.m_User = L"someone";
  access.m_Password = L"else";
  const std::filesystem::path local = folder / "f.txt";
  EXPECT_TRUE(access.FtpDownload(L"ftp://fred:s3cret@" + Server(), L"", L"f.txt", local.wstring(), status, statusText));
  EXPECT_EQ(ReadLocalFile(local), "content");
  EXPECT_TRUE(Saw("USER fred"));
  EXPECT_EQ(access.m_User, L"someone");
  EXPECT_EQ(access.m_Password, L"else");

  // Without the login in the text the settings are used, and refused here.
  EXPECT_FALSE(access.FtpDownload(Server(), L"", L"f.txt", local.wstring(), status, statusText));
  EXPECT_EQ(status, 6);
  EXPECT_EQ(statusText, L"Not authorized");
}

TEST_F(InternetFtpTest, DownloadFailures) {
  server.AddFile("/f.txt", "content");
  struct Case {
    const char* name;
    std::wstring server;
    std::wstring file;
    std::filesystem::path local;
    std::int32_t status;
  };
  const Case cases[] = {
      {"missing file", Server(), L"absent.txt", folder / "a", 5},
      {"empty server", L"", L"f.txt", folder / "b", 2},
      {"empty file name", Server(), L"", folder / "c", 2},
      {"empty local path", Server(), L"f.txt", "", 2},
      {"local file cannot be made", Server(), L"f.txt", folder / "none" / "d", 7},
      {"bad host", L"bad host", L"f.txt", folder / "e", 1},
      {"nobody listens",
       L"127.0.0.1:" + std::to_wstring(platform::http::testing::UnusedLoopbackPort()), L"f.txt", folder / "g", 3},
      {"disk full", Server(), L"f.txt", "/dev/full", 113},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(access.FtpDownload(c.server, L"", c.file, c.local.wstring(), status, statusText)) << c.name;
    EXPECT_EQ(status, c.status) << c.name;
  }
  // The local file is made before the transfer and left behind empty.
  EXPECT_TRUE(std::filesystem::exists(folder / "a"));
  EXPECT_FALSE(std::filesystem::exists(folder / "b"));
}

TEST_F(InternetFtpTest, SilentServerTimesOut) {
  server.SetSilent(true);
  access.m_TransferTimeoutMs = 300;
  EXPECT_FALSE(access.FtpDownload(Server(), L"", L"f.txt", (folder / "t").wstring(), status, statusText));
  EXPECT_EQ(status, 4);
  EXPECT_EQ(statusText, L"Timed out");
}

TEST_F(InternetFtpTest, UploadStoresTheFileInTheFolder) {
  server.AddFolder("/incoming/today");
  const std::filesystem::path local = folder / "up.bin";
  const std::string content = std::string("up\0loaded", 9) + std::string(20000, 'u');
  { std::ofstream(local, std::ios::binary) << content; }
  EXPECT_TRUE(access.FtpUpload(Server(), L"/incoming/today", local.wstring(), L"stored.bin", status, statusText))
      << statusText;
  EXPECT_EQ(server.File("/incoming/today/stored.bin"), content);
  EXPECT_TRUE(Saw("CWD /incoming/today"));

  EXPECT_TRUE(access.FtpUpload(L"fred:s3cret@" + Server(), L"", local.wstring(), L"top.bin", status, statusText));
  EXPECT_EQ(server.File("/top.bin"), content);
}

TEST_F(InternetFtpTest, UploadFailures) {
  const std::filesystem::path local = folder / "up.bin";
  { std::ofstream(local) << "x"; }
  struct Case {
    const char* name;
    std::wstring server;
    const wchar_t* folder;
    std::filesystem::path local;
    const wchar_t* remote;
    const wchar_t* password;
    std::int32_t status;
  };
  const Case cases[] = {
      {"empty server", L"", L"", local, L"r", L"s3cret", 2},
      {"empty local path", Server(), L"", "", L"r", L"s3cret", 2},
      {"empty remote name", Server(), L"", local, L"", L"s3cret", 2},
      {"wrong password", Server(), L"", local, L"r", L"guess", 6},
      {"unknown folder", Server(), L"/nowhere", local, L"r", L"s3cret", 3},
      {"server text with a path", Server() + L"/dir", L"", local, L"r", L"s3cret", 3},
  };
  for (const Case& c : cases) {
    access.m_Password = c.password;
    EXPECT_FALSE(access.FtpUpload(c.server, c.folder, c.local.wstring(), c.remote, status, statusText)) << c.name;
    EXPECT_EQ(status, c.status) << c.name;
  }

  const int connections = server.Connections();
  access.m_Password = L"s3cret";
  EXPECT_FALSE(access.FtpUpload(Server(), L"", (folder / "absent.bin").wstring(), L"r", status, statusText));
  EXPECT_EQ(status, 5);
  EXPECT_EQ(statusText, L"Not found");
  EXPECT_EQ(server.Connections(), connections);
}

}  // namespace
}  // namespace common::inet

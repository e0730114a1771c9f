#include "platform/http/ftp_transfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/http/testing/stand_in_ftp_server.h"

namespace platform::http {
namespace {

using testing::StandInFtpServer;

class StringSink : public BodySink {
 public:
  bool Begin(int) override { return true; }
  bool Write(const char* data, std::size_t size) override {
    body.append(data, size);
    return true;
  }
  std::string body;
};

class StringSource : public BodySource {
 public:
  explicit StringSource(std::string data) : m_data(std::move(data)) {}
  std::ptrdiff_t Read(char* buffer, std::size_t size) override {
    const std::size_t n = std::min(size, m_data.size() - m_offset);
    m_data.copy(buffer, n, m_offset);
    m_offset += n;
    return static_cast<std::ptrdiff_t>(n);
  }

 private:
  std::string m_data;
  std::size_t m_offset = 0;
};

FtpLocation At(const StandInFtpServer& server, std::string path) {
  FtpLocation location;
  location.host = "127.0.0.1";
  location.port = server.port();
  location.path = std::move(path);
  location.user = "fred";
  location.password = "s3cret";
  location.timeouts = {2000, 2000, 5000};
  return location;
}

bool Saw(const StandInFtpServer& server, const std::string& command) {
  const auto commands = server.Commands();
  return std::find(commands.begin(), commands.end(), command) != commands.end();
}

TEST(FtpTransfer, DownloadsWithOneFolderChangeAndActiveData) {
  StandInFtpServer server("fred", "s3cret");
  const std::string content = std::string("binary\0\r\n\xff", 10) + std::string(5000, 'z');
  server.AddFile("/pub/in/a file.bin", content);
  StringSink sink;
  EXPECT_EQ(FtpDownload(At(server, "/pub/in/a%20file.bin"), sink), 0u);
  EXPECT_EQ(sink.body, content);
  EXPECT_TRUE(Saw(server, "CWD pub/in"));
  EXPECT_TRUE(Saw(server, "RETR a file.bin"));
  EXPECT_TRUE(Saw(server, "TYPE I"));
}

TEST(FtpTransfer, UploadsIntoAnAbsoluteFolder) {
  StandInFtpServer server("fred", "s3cret");
  server.AddFolder("/incoming");
  StringSource source("uploaded bytes");
  EXPECT_EQ(FtpUpload(At(server, "//incoming/up.txt"), source), 0u);
  EXPECT_TRUE(Saw(server, "CWD /incoming"));
  EXPECT_EQ(server.File("/incoming/up.txt"), "uploaded bytes");
}

TEST(FtpTransfer, ErrorsAreWinInetNumbers) {
  StandInFtpServer server("fred", "s3cret");
  server.AddFile("/f.txt", "x");
  StringSink sink;

  FtpLocation wrongPassword = At(server, "/f.txt");
  wrongPassword.password = "guess";
  EXPECT_EQ(FtpDownload(wrongPassword, sink), ERROR_INTERNET_LOGIN_FAILURE);
  EXPECT_EQ(FtpDownload(At(server, "/missing.txt"), sink), ERROR_INTERNET_EXTENDED_ERROR);
  EXPECT_EQ(FtpDownload(At(server, "/nofolder/f.txt"), sink), ERROR_INTERNET_EXTENDED_ERROR);
  // A line break smuggled into the path would start a second command.
  EXPECT_EQ(FtpDownload(At(server, "/f.txt%0D%0ADELE%20f.txt"), sink), ERROR_INTERNET_INVALID_URL);
  EXPECT_FALSE(Saw(server, "DELE f.txt"));
  EXPECT_EQ(FtpDownload(At(server, "/a\r\nb"), sink), ERROR_INTERNET_INVALID_URL);
  EXPECT_EQ(FtpDownload(At(server, "/folder/"), sink), ERROR_INTERNET_INVALID_URL);
  FtpLocation badHost = At(server, "/f.txt");
  badHost.host = "127.0.0.1/x@y";
  EXPECT_EQ(FtpDownload(badHost, sink), ERROR_INTERNET_INVALID_URL);
  EXPECT_TRUE(sink.body.empty());
}

TEST(FtpTransfer, SilentServerEndsInTimeout) {
  StandInFtpServer server("fred", "s3cret");
  server.SetSilent(true);
  FtpLocation location = At(server, "/f.txt");
  location.timeouts = {2000, 30000, 300};
  StringSink sink;
  EXPECT_EQ(FtpDownload(location, sink), ERROR_INTERNET_TIMEOUT);
}

}  // namespace
}  // namespace platform::http

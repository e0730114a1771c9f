#include "client/server/file_download.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/server/testing/server_test_support.h"

namespace client::server {
namespace {

namespace fs = std::filesystem;

TEST(DownloadNameTest, NamesComeFromTheLastPathSegmentAndUnsafeOnesAreRefused) {
  const struct {
    std::wstring url;
    std::wstring name;
    bool safe;
  } cases[] = {
      {L"https://h.example/dl/pkg.exe", L"pkg.exe", true},
      {L"https://h.example/dl/pkg.exe?x=1/2", L"pkg.exe", true},
      {L"https://h.example/dl/pkg.exe#top", L"pkg.exe", true},
      {L"https://h.example/dl/", L"", false},
      {L"https://h.example", L"", false},
      {L"https://h.example/dl/..", L"..", false},
      {L"https://h.example/dl/.", L".", false},
      {L"https://h.example/dl/a\\b", L"a\\b", false},
      {L"not a url", L"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DownloadNameFromUrl(c.url), c.name);
    EXPECT_EQ(IsSafeDownloadName(DownloadNameFromUrl(c.url)), c.safe);
  }
  for (const std::wstring& bad : {std::wstring(L"a\0b", 3), std::wstring(L"a\nb"), std::wstring(L"a\x7f"),
                                 std::wstring(L"a/b")}) {
    EXPECT_FALSE(IsSafeDownloadName(bad));
  }
}

class FileDownloadTest : public testing::StandInFixture {
 protected:
  void SetUp() override {
    StandInFixture::SetUp();
    m_target = testkit::MakeTempDir("downloads");
  }

  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_target)) names.push_back(entry.path().filename().string());
    return names;
  }

  fs::path m_target;
};

TEST_F(FileDownloadTest, WritesTheExactBytesUnderTheUrlsName) {
  std::string content;
  for (int i = 0; i < 70000; ++i) content.push_back(static_cast<char>(i * 7));
  m_store.Execute("INSERT INTO downloads(path, content) VALUES('/downloads/pkg.exe', x'" + [&] {
    std::string hex;
    static const char kHex[] = "0123456789abcdef";
    for (unsigned char c : content) hex += {kHex[c >> 4], kHex[c & 15]};
    return hex;
  }() + "')", nullptr);
  std::wstring name;
  ASSERT_TRUE(DownloadUrlToFile(L"https://services.kinshield.net/downloads/pkg.exe?v=2", m_target.wstring(), name));
  EXPECT_EQ(name, L"pkg.exe");
  std::ifstream in(m_target / "pkg.exe", std::ios::binary);
  std::ostringstream read;
  read << in.rdbuf();
  EXPECT_EQ(read.str(), content);
  EXPECT_EQ(Files(), std::vector<std::string>{"pkg.exe"});
}

TEST_F(FileDownloadTest, NothingIsLeftWhenTheDownloadFails) {
  Sql("INSERT INTO downloads(path, content, cut_after) VALUES('/downloads/cut.bin', zeroblob(50000), 1000)");
  // An older file of the same name stays as it was.
  std::ofstream(m_target / "cut.bin") << "old";
  const struct {
    std::wstring url;
    std::wstring name;
  } cases[] = {
      {L"https://services.kinshield.net/downloads/missing.bin", L""},  // 404
      {L"https://services.kinshield.net/downloads/cut.bin", L""},      // closed early
      {L"ftp://services.kinshield.net/downloads/readme.txt", L""},      // no such scheme here
      {L"https://services.kinshield.net/downloads/readme.txt", L".."},  // unsafe given name
      {L"https://services.kinshield.net/downloads/", L""},              // no name at all
  };
  for (const auto& c : cases) {
    std::wstring name = c.name;
    EXPECT_FALSE(DownloadUrlToFile(c.url, m_target.wstring(), name)) << std::string(c.url.begin(), c.url.end());
  }
  EXPECT_EQ(Files(), std::vector<std::string>{"cut.bin"});
  std::ifstream in(m_target / "cut.bin");
  std::string old;
  in >> old;
  EXPECT_EQ(old, "old");
}

}  // namespace
}  // namespace client::server

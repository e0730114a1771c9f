#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "client/requests/category_cache.h"
#include "platform/folders/known_folders.h"

namespace client::requests {
namespace {

namespace fs = std::filesystem;

TEST(CacheDumpTest, TheDumpListsEveryEntryAndIsNeverWrittenThroughALink) {
  UrlCategoryCache cache({true, 10, 7200}, [] { return std::int64_t{1700000000}; });
  cache.Add(L"news.example/", 2);
  cache.Add(L"games.example/", -1 & 0x7FFFFFFFFFFFFFFF);
  const std::string text = cache.DumpText();
  EXPECT_EQ(text.rfind("Lookward cache dump\nCache size: 2\nBuffer size: 10\n", 0), 0u) << text;
  EXPECT_NE(text.find(" - Subentry 0 - TS: "), std::string::npos) << text;
  EXPECT_NE(text.find("2023 - Hash: " + std::to_string(UrlCategoryCache::Hash(L"news.example/")) +
                      " - CM: 2 - URL: news.example/\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" - CM: 9223372036854775807 - URL: games.example/\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\nEnd cache dump."));

  const fs::path folder = platform::folders::UnderRoot("/var/lib/dumptest");
  fs::create_directories(folder);
  const fs::path victim = folder / "victim.txt";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, folder / "lwcache.txt");
  ASSERT_TRUE(cache.Dump(folder));
  EXPECT_FALSE(fs::is_symlink(folder / "lwcache.txt"));  // the link itself was replaced
  std::ifstream victimIn(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victimIn), {}), "keep");
  std::ifstream dumped(folder / "lwcache.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(dumped), {}), text);

  // A data folder that is itself a link is not written at all.
  const fs::path linkedFolder = platform::folders::UnderRoot("/var/lib/dumplink");
  fs::create_symlink(folder, linkedFolder);
  EXPECT_FALSE(cache.Dump(linkedFolder));
}

TEST(LogReasonTextTest, CategoryFieldsBecomeTheirNames) {
  const auto names = [](int id) -> std::wstring {
    if (id == 643) return L"Allowed by override";
    if (id == 644) return L"Blocked by override";
    if (id == 645) return L"Keyword";
    if (id == 802) return L"Games ";  // trailing blanks are trimmed
    if (id == 801) return L"Adult";
    if (id == 844) return L"Bit 36";
    if (id == 838) return L"Bit 49";
    return L"";
  };
  const struct {
    std::wstring field;
    bool flag;
    std::wstring text;
  } cases[] = {
      {L"ovr", true, L"Allowed by override"}, {L"ovr", false, L"Blocked by override"},
      {L"OVR", true, L""},  // the words compare with case
      {L"kwd", true, L"Keyword"},           {L"kwd", false, L"Blocked by override"},
      {L"2", false, L"Games"},              {L"3", false, L"Adult, Games"},
      {L"34359738370", false, L"Games,"},  // bits 1 and 35: bit 35 has no name, only its separator
      {std::to_wstring((std::int64_t{1} << 36) | (std::int64_t{1} << 49)), false, L"Bit 36, Bit 49"},
      {L"0", false, L""},                   {L"", false, L""},
      // Every bit: unnamed bits add their separator to the one before.
      {L"-1", false,
       L"Adult, Games,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,, Bit 36,,,,,,,,,,,,, Bit 49,,,,,,,,,,,,,,"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetLogReasonText(c.field, c.flag, names), c.text) << testing::PrintToString(c.field);
  }
}

}  // namespace
}  // namespace client::requests

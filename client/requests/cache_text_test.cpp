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

}  // namespace
}  // namespace client::requests

#include "platform/sysinfo/os_release.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/testkit/test_root.h"

namespace platform::sysinfo {
namespace {

TEST(OsRelease, ReadsTheFourKeys) {
  const OsRelease release = ParseOsRelease(
      "# comment\n"
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\r\n"
      "NAME='Debian GNU/Linux'\n"
      "VERSION_ID=\"12\"\n"
      "  ID = debian \n"
      "HOME_URL=\"https://www.debian.org/\"\n"
      "no equals sign\n"
      "ID_LIKE=\"say \\\"hi\\\"\"");
  EXPECT_EQ(release.prettyName, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(release.name, "Debian GNU/Linux");
  EXPECT_EQ(release.versionId, "12");
  EXPECT_EQ(release.id, "debian");
}

TEST(OsRelease, EscapesInDoubleQuotes) {
  EXPECT_EQ(ParseOsRelease("NAME=\"a \\\"b\\\" \\\\c\"").name, "a \"b\" \\c");
  EXPECT_EQ(ParseOsRelease("NAME=\"").name, "\"");
  EXPECT_EQ(ParseOsRelease("NAME=").name, "");
}

TEST(OsRelease, ReadsAFile) {
  const auto file = testkit::MakeTempDir("os-release") / "os-release";
  std::ofstream(file) << "ID=kinshield\nVERSION_ID=1\n";
  const auto release = ReadOsReleaseFile(file);
  ASSERT_TRUE(release.has_value());
  EXPECT_EQ(release->id, "kinshield");
  EXPECT_FALSE(ReadOsReleaseFile(file.parent_path() / "absent").has_value());
}

}  // namespace
}  // namespace platform::sysinfo

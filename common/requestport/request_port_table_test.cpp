#include "common/requestport/request_port_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/filestore/owned_entries.h"
#include "platform/folders/known_folders.h"

namespace common::requestport {
namespace {

namespace fs = std::filesystem;

// A table folder of this test's own, as root makes it.
class RequestPortTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make entries of other users";
    m_folder = platform::folders::UnderRoot("/var/lib/kinshield/ports-" +
                                            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(m_folder);
  }
  // An entry named `name`, made by `owner`.
  void Store(const std::string& name, const std::string& text, std::uint32_t owner) {
    const fs::path file = m_folder / name;
    std::ofstream(file) << text;
    ASSERT_EQ(::chown(file.c_str(), owner, owner), 0);
  }
  fs::path m_folder;
};

TEST_F(RequestPortTableTest, PortsAreGivenFromTheFirstAndAboveTheHighestTrustedEntry) {
  const std::uint32_t nobody = 65534;
  const std::string nobodyName = platform::folders::UserName(nobody);
  if (nobodyName.empty()) GTEST_SKIP() << "no user 65534";
  const struct {
    const char* name;
    std::vector<std::tuple<std::string, std::string, std::uint32_t>> stored;
    std::uint16_t expected;
  } cases[] = {
      {"an empty table gives the first port", {}, 4101},
      {"one above the highest stored", {{nobodyName, "5000", nobody}}, 5001},
      {"an entry its user did not make is not counted", {{nobodyName, "6000", 0}}, 4101},
      {"only the low 16 bits name a port", {{nobodyName, "70000", nobody}}, 4465},
      {"the top port never wraps to 0: the lowest free one is taken", {{nobodyName, "65535", nobody}}, 4101},
      {"an unreadable number counts for nothing", {{nobodyName, "12ab", nobody}}, 4101},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(m_folder);
    ASSERT_TRUE(platform::filestore::EnsureOwnedEntryFolder(m_folder));
    for (const auto& [name, text, owner] : c.stored) Store(name, text, owner);
    EXPECT_EQ(RequestPortForUser(m_folder, "root"), c.expected);
    EXPECT_EQ(ReadRequestPort(m_folder, "root"), c.expected);  // stored for good
    EXPECT_EQ(RequestPortForUser(m_folder, "root"), c.expected);
  }
}

TEST_F(RequestPortTableTest, ReadersTrustOnlyTheNamedUsersOwnEntry) {
  const std::uint32_t nobody = 65534;
  const std::string nobodyName = platform::folders::UserName(nobody);
  if (nobodyName.empty()) GTEST_SKIP() << "no user 65534";
  ASSERT_TRUE(platform::filestore::EnsureOwnedEntryFolder(m_folder));
  Store(nobodyName, "5123", 0);  // root speaking for another user
  EXPECT_EQ(ReadRequestPort(m_folder, nobodyName), kFallbackRequestPort);
  fs::remove(m_folder / nobodyName);
  fs::create_symlink("/etc/passwd", m_folder / nobodyName);
  EXPECT_EQ(ReadRequestPort(m_folder, nobodyName), kFallbackRequestPort);
  fs::remove(m_folder / nobodyName);
  Store(nobodyName, "5123\n", nobody);
  EXPECT_EQ(ReadRequestPort(m_folder, nobodyName), 5123);
  EXPECT_EQ(ReadRequestPort(m_folder, "nosuchuser"), kFallbackRequestPort);
  // A folder others could write into without the sticky bit is no table.
  ASSERT_EQ(::chmod(m_folder.c_str(), 0777), 0);
  EXPECT_EQ(ReadRequestPort(m_folder, nobodyName), kFallbackRequestPort);
  EXPECT_EQ(RequestPortForUser(m_folder, "root"), kFallbackRequestPort);
}

}  // namespace
}  // namespace common::requestport

#include "platform/process/client_record_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>

#include "platform/base/unique_fd.h"
#include "platform/folders/known_folders.h"
#include "tests/testkit/test_root.h"

namespace platform::process {
namespace {

constexpr std::uint32_t kUid = 65534;

ClientRecord RecordOf(std::uint32_t pid) {
  ClientRecord record;
  record.pid = pid;
  record.startTime = 1000 + pid;
  record.program = "/usr/bin/ksd";
  return record;
}

// The record file and its folder as if last changed long ago: a reader may
// keep what it read of them.
void MakeOld(std::uint32_t uid) {
  const timespec old[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, ClientRecordFile(uid).c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  ASSERT_EQ(utimensat(AT_FDCWD, folders::UserClientFolder(uid).c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
}

// A clock well past the changes a test makes, so that what was read counts
// as still; every change the test makes afterwards must be seen all the
// same.
ClientRecordCache::Clock Later() {
  return [] {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    now.tv_sec += 3600;
    return now;
  };
}

// Every way the record can change is seen at the next read, also when what
// was read before counted as still.
TEST(ClientRecordCacheTest, EveryChangeOfTheRecordIsSeenAtTheNextRead) {
  if (geteuid() != 0) GTEST_SKIP() << "the record is root's";
  const std::string folder = folders::UserClientFolder(kUid).native();
  const std::string file = ClientRecordFile(kUid).native();
  struct Case {
    const char* what;
    std::function<void()> change;
    std::optional<std::uint32_t> pid;  // the record's, after the change
  };
  const Case cases[] = {
      {"replaced by a new record", [] { ASSERT_TRUE(WriteClientRecord(kUid, RecordOf(202))); }, 202},
      {"removed", [&] { ASSERT_EQ(unlink(file.c_str()), 0); }, std::nullopt},
      {"written over in place",
       [&] {
         const std::string text = "303 1303 0\n/usr/bin/ksd\n";
         UniqueFd fd(open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
         ASSERT_TRUE(fd);
         ASSERT_EQ(write(fd.Get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
       },
       303},
      {"the file opened to others", [&] { ASSERT_EQ(chmod(file.c_str(), 0666), 0); }, std::nullopt},
      {"the folder opened to others", [&] { ASSERT_EQ(chmod(folder.c_str(), 0777), 0); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(chmod(folder.c_str(), 0700) == 0 || errno == ENOENT, true);
    ASSERT_TRUE(WriteClientRecord(kUid, RecordOf(101)));
    MakeOld(kUid);
    ClientRecordCache cache(Later());
    ASSERT_TRUE(cache.Read(kUid));
    ASSERT_EQ(cache.Read(kUid)->pid, 101u) << "kept";
    c.change();
    const std::shared_ptr<const ClientRecord> read = cache.Read(kUid);
    ASSERT_EQ(read != nullptr, c.pid.has_value());
    if (read) {
      EXPECT_EQ(read->pid, *c.pid);
    }
    EXPECT_EQ(read != nullptr, ReadClientRecord(kUid).has_value()) << "as the file itself says";
  }
  ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
  unlink(file.c_str());
}

// A record appears where there was none, and the paths follow the root.
TEST(ClientRecordCacheTest, ARecordThatAppearsAndAnotherRootAreSeen) {
  if (geteuid() != 0) GTEST_SKIP() << "the record is root's";
  unlink(ClientRecordFile(kUid).c_str());
  ClientRecordCache cache(Later());
  EXPECT_FALSE(cache.Read(kUid));
  EXPECT_FALSE(cache.Read(kUid));
  ASSERT_TRUE(WriteClientRecord(kUid, RecordOf(404)));
  ASSERT_TRUE(cache.Read(kUid));
  EXPECT_EQ(cache.Read(kUid)->pid, 404u);

  const std::string first = folders::RootText().data();
  const std::string second = testkit::MakeTempDir("other-root").native();
  ASSERT_EQ(setenv("KINSHIELD_ROOT", second.c_str(), 1), 0);
  EXPECT_FALSE(cache.Read(kUid)) << "no record under the other root";
  ASSERT_EQ(setenv("KINSHIELD_ROOT", first.c_str(), 1), 0);
  ASSERT_TRUE(cache.Read(kUid));
  EXPECT_EQ(cache.Read(kUid)->pid, 404u);
  unlink(ClientRecordFile(kUid).c_str());
}

}  // namespace
}  // namespace platform::process

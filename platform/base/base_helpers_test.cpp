#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/base/read_file.h"
#include "platform/base/ref_ptr.h"
#include "platform/base/unique_fd.h"
#include "platform/base/win_types.h"

namespace platform {
namespace {

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, ClosesOnceAndOnlyWhatItOwns) {
  int raw = -1;
  {
    UniqueFd fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
    raw = fd.Get();
    ASSERT_TRUE(fd);
    UniqueFd moved(std::move(fd));
    EXPECT_FALSE(fd);
    EXPECT_EQ(moved.Get(), raw);
    EXPECT_TRUE(IsOpen(raw));
  }
  EXPECT_FALSE(IsOpen(raw));

  UniqueFd kept(open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int released = kept.Release();
  kept.Reset();
  EXPECT_TRUE(IsOpen(released));
  close(released);
}

struct Counted {
  int references = 1;
  ULONG Release() { return static_cast<ULONG>(--references); }
};

TEST(RefPtrTest, AdoptsTheGivenReferenceAndReleasesItOnce) {
  Counted object;
  {
    RefPtr<Counted> first(&object);
    RefPtr<Counted> second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(object.references, 1);
  }
  EXPECT_EQ(object.references, 0);

  Counted filled;
  RefPtr<Counted> slot;
  *slot.Receive() = &filled;
  Counted* handedOn = slot.Detach();
  EXPECT_EQ(handedOn, &filled);
  EXPECT_EQ(filled.references, 1);
}

class ReadFileTest : public ::testing::Test {
 protected:
  std::filesystem::path dir_ = std::filesystem::temp_directory_path() / ("ks-readfile-" + std::to_string(getpid()));
  void SetUp() override { std::filesystem::create_directories(dir_); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
};

TEST_F(ReadFileTest, ReadsRegularFilesWithinTheBoundAndNothingElse) {
  const auto file = dir_ / "f";
  std::ofstream(file, std::ios::binary) << std::string("a\0b", 3);
  EXPECT_EQ(ReadFileToString(file), std::string("a\0b", 3));
  EXPECT_EQ(ReadFileToString(file, 2), std::nullopt);
  EXPECT_EQ(ReadFileToString(dir_ / "missing"), std::nullopt);
  EXPECT_EQ(ReadFileToString(dir_), std::nullopt);

  // A FIFO with no writer would block an ordinary open or read.
  const auto fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(ReadFileToString(fifo), std::nullopt);

  // Files under /proc claim size 0 and are read to their end.
  const auto status = ReadFileToString("/proc/self/status");
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(status->find("Pid:"), std::string::npos);
}

}  // namespace
}  // namespace platform

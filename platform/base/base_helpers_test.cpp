#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/base/close_reporting.h"
#include "platform/base/folder_listing.h"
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

TEST(UniqueFdTest, CloseReportingSaysHowTheCloseWentAndLeavesNothingHeld) {
  UniqueFd fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int raw = fd.Get();
  EXPECT_TRUE(CloseReporting(fd));
  EXPECT_FALSE(fd);
  EXPECT_FALSE(IsOpen(raw));
  EXPECT_TRUE(CloseReporting(fd));  // nothing held: nothing to fail
  UniqueFd stale(raw);  // closed already: the close fails, and says so
  EXPECT_FALSE(CloseReporting(stale));
  EXPECT_FALSE(stale);
}

// The caller's descriptor stays open and its own, the listing starts at the
// first entry even when the caller's copy was read to the end, and the
// listing's copy closes with it.
TEST(FolderListingTest, ListsFromTheStartThroughItsOwnCopy) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("ks_folder_listing_" + std::to_string(getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "a").put('x');
  std::ofstream(folder / "b").put('y');
  UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  auto names = [](FolderListing& listing) {
    std::set<std::string> found;
    while (const dirent* entry = listing.Next()) found.insert(entry->d_name);
    return found;
  };
  int listingFd = -1;
  for (int round = 0; round < 2; ++round) {
    FolderListing listing(dir.Get());
    ASSERT_TRUE(listing);
    listingFd = listing.Fd();
    EXPECT_NE(listingFd, dir.Get());
    EXPECT_EQ(names(listing), (std::set<std::string>{".", "..", "a", "b"}));
  }
  EXPECT_FALSE(IsOpen(listingFd));
  EXPECT_TRUE(IsOpen(dir.Get()));

  FolderListing ofAFile(UniqueFd(open((folder / "a").c_str(), O_RDONLY | O_CLOEXEC)));
  EXPECT_FALSE(ofAFile);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_FALSE(FolderListing(-1));
  std::filesystem::remove_all(folder);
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
  std::filesystem::path m_dir = std::filesystem::temp_directory_path() / ("ks-readfile-" + std::to_string(getpid()));
  void SetUp() override { std::filesystem::create_directories(m_dir); }
  void TearDown() override { std::filesystem::remove_all(m_dir); }
};

TEST_F(ReadFileTest, ReadsRegularFilesWithinTheBoundAndNothingElse) {
  const auto file = m_dir / "f";
  std::ofstream(file, std::ios::binary) << std::string("a\0b", 3);
  EXPECT_EQ(ReadFileToString(file), std::string("a\0b", 3));
  EXPECT_EQ(ReadFileToString(file, 2), std::nullopt);
  EXPECT_EQ(ReadFileToString(m_dir / "missing"), std::nullopt);
  EXPECT_EQ(ReadFileToString(m_dir), std::nullopt);

  // A FIFO with no writer would block an ordinary open or read.
  const auto fifo = m_dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(ReadFileToString(fifo), std::nullopt);

  // Files under /proc claim size 0 and are read to their end.
  const auto status = ReadFileToString("/proc/self/status");
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(status->find("Pid:"), std::string::npos);
}

// Files a member can plant: only a regular file is read, never through a
// link, and never past the bound, whatever stands in its place.
TEST_F(ReadFileTest, RegularFileReaderRefusesWhatAMemberCanPlant) {
  const auto file = m_dir / "list.dat";
  std::ofstream(file, std::ios::binary) << "line one\nline two\n";
  ASSERT_EQ(mkfifo((m_dir / "fifo.dat").c_str(), 0600), 0);
  std::filesystem::create_symlink(file, m_dir / "link.dat");
  std::filesystem::create_symlink("/dev/zero", m_dir / "zero.dat");
  // Sparse: 1.2 GB that take no disk, and no memory unless read.
  {
    UniqueFd sparse(open((m_dir / "huge.dat").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(sparse);
    ASSERT_EQ(ftruncate(sparse.Get(), 1200ll << 20), 0);
  }
  struct Case {
    const char* name;
    std::size_t bound;
    Oversize oversize;
    ReadFileStatus status;
    std::string bytes;
    bool truncated;
  };
  const Case cases[] = {
      {"list.dat", 64, Oversize::kRefuse, ReadFileStatus::kOk, "line one\nline two\n", false},
      {"list.dat", 10, Oversize::kRefuse, ReadFileStatus::kTooLarge, "", false},
      {"list.dat", 10, Oversize::kKeepHead, ReadFileStatus::kOk, "line one\nl", true},
      {"list.dat", 18, Oversize::kKeepHead, ReadFileStatus::kOk, "line one\nline two\n", false},
      {"missing.dat", 64, Oversize::kRefuse, ReadFileStatus::kMissing, "", false},
      {"missing/x.dat", 64, Oversize::kRefuse, ReadFileStatus::kMissing, "", false},
      {"fifo.dat", 64, Oversize::kRefuse, ReadFileStatus::kNotRegular, "", false},
      {"link.dat", 64, Oversize::kRefuse, ReadFileStatus::kNotRegular, "", false},
      {"zero.dat", 64, Oversize::kKeepHead, ReadFileStatus::kNotRegular, "", false},
      {".", 64, Oversize::kRefuse, ReadFileStatus::kNotRegular, "", false},
      {"huge.dat", kDefaultReadFileLimit, Oversize::kRefuse, ReadFileStatus::kTooLarge, "", false},
      {"huge.dat", 4, Oversize::kKeepHead, ReadFileStatus::kOk, std::string(4, '\0'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " within " + std::to_string(c.bound));
    const FileRead read = ReadRegularFile(m_dir / c.name, c.bound, c.oversize);
    EXPECT_EQ(read.status, c.status);
    EXPECT_EQ(read.bytes, c.bytes);
    EXPECT_EQ(read.truncated, c.truncated);
  }
  // The system's own reader still follows a link in the file's place.
  EXPECT_EQ(ReadFileToString(m_dir / "link.dat"), std::string("line one\nline two\n"));
}

}  // namespace
}  // namespace platform

// Which program files count as root's alone: the file and the folder that
// holds it, judged by owner and mode.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/process/own_process.h"

namespace platform::process {
namespace {

TEST(OwnProcessTest, OnlyARegularFileRootAloneMayChangeInAFolderRootAloneMayChangeIsRoots) {
  if (::geteuid() != 0) GTEST_SKIP() << "the files must be root's";
  char name[] = "/tmp/ks-own-process-XXXXXX";
  ASSERT_NE(::mkdtemp(name), nullptr);
  const std::filesystem::path root = name;
  struct Case {
    const char* what;
    mode_t folderMode;
    mode_t fileMode;
    uid_t fileOwner;
    bool folderInstead;  // the path names a folder
    bool roots;
  };
  const Case cases[] = {
      {"root's file, root's folder", 0755, 0755, 0, false, true},
      {"the file writable by its group", 0755, 0775, 0, false, false},
      {"the file writable by others", 0755, 0757, 0, false, false},
      {"the file another user's", 0755, 0755, 1500, false, false},
      {"the folder writable by its group", 0775, 0755, 0, false, false},
      {"the folder writable by others", 0757, 0755, 0, false, false},
      {"a folder, not a file", 0755, 0755, 0, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path folder = root / std::to_string(n++);
    std::filesystem::create_directory(folder);
    const std::filesystem::path program = folder / "program";
    if (c.folderInstead) {
      std::filesystem::create_directory(program);
    } else {
      std::ofstream(program) << "#!/bin/sh\n";
      ASSERT_EQ(::chown(program.c_str(), c.fileOwner, 0), 0);
    }
    ASSERT_EQ(::chmod(program.c_str(), c.fileMode), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
    EXPECT_EQ(IsRootOwnedProgram(program.string()), c.roots);
  }
  EXPECT_FALSE(IsRootOwnedProgram((root / "nothing").string()));
  EXPECT_FALSE(IsRootOwnedProgram(""));
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}

}  // namespace
}  // namespace platform::process

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "platform/base/close_in_child.h"
#include "platform/base/fd_pair.h"
#include "platform/folders/known_folders.h"
#include "platform/registry/key_name.h"
#include "platform/registry/reg_key.h"
#include "platform/registry/testing/registry_test_support.h"
#include "platform/registry/value_file.h"

namespace {

using namespace registry_test;
using platform::registry::RegKey;
namespace fs = std::filesystem;

// The text written as generation k: its length varies with k, and it ends in
// a check of what comes before it, so a mix of two writes cannot pass.
std::wstring Pattern(long k) {
  std::wstring s =
      L"k=" + std::to_wstring(k) + L";" + std::wstring(static_cast<std::size_t>(k % 997), L'x');
  return s + L"#" + std::to_wstring(s.size());
}

std::string BigPattern(long k) {
  std::string s(40000 + static_cast<std::size_t>(k % 5000), '\0');
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<char>((k * 31 + static_cast<long>(i)) & 0xFF);
  return s;
}

TEST(RegistryConcurrency, KilledWritersLeaveEveryValueOldOrNew) {
  ScopedTestKey test;
  RegKey key;
  ASSERT_EQ(ERROR_SUCCESS, key.Open(test.root(), test.path(), KEY_ALL_ACCESS));
  long acked[2] = {0, 0};
  ASSERT_EQ(ERROR_SUCCESS, key.SetString(L"Text", Pattern(0)));
  std::string big0 = BigPattern(0);
  ASSERT_EQ(ERROR_SUCCESS, key.SetBinary(L"Big", big0.data(), static_cast<DWORD>(big0.size())));

  std::mt19937 random(20240611);
  for (int run = 0; run < 200; ++run) {
    platform::UniqueFd ackRead, ackWrite;
    ASSERT_TRUE(platform::OpenPipe(ackRead, ackWrite));
    long first = acked[0] + 1;
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
      platform::CloseInChild(ackRead.Get());
      RegKey writer;
      if (writer.Open(test.root(), test.path(), KEY_SET_VALUE) != ERROR_SUCCESS) _exit(2);
      for (long k = first;; ++k) {
        for (int v = 0; v < 2; ++v) {
          LSTATUS st;
          if (v == 0) {
            st = writer.SetString(L"Text", Pattern(k));
          } else {
            std::string big = BigPattern(k);
            st = writer.SetBinary(L"Big", big.data(), static_cast<DWORD>(big.size()));
          }
          if (st != ERROR_SUCCESS) _exit(3);
          long note[2] = {v, k};
          if (write(ackWrite.Get(), note, sizeof note) != static_cast<ssize_t>(sizeof note)) _exit(4);
        }
      }
    }
    ackWrite.Reset();
    ASSERT_GT(child, 0);
    // The kill comes after the writer has acknowledged one to three writes,
    // and then at a random point of the writes that follow; waiting for the
    // acknowledgements keeps a slow machine from killing every writer before
    // its first write. The notes read here are kept for the check below.
    long next[2] = {first, first};
    auto takeNote = [&](const long (&note)[2]) {
      acked[note[0]] = note[1];
      next[note[0]] = note[1] + 1;
    };
    for (int wanted = std::uniform_int_distribution<int>(1, 3)(random); wanted > 0; --wanted) {
      long note[2];
      if (read(ackRead.Get(), note, sizeof note) != static_cast<ssize_t>(sizeof note)) break;
      takeNote(note);
    }
    usleep(std::uniform_int_distribution<int>(0, 3000)(random));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed with " << WEXITSTATUS(status);
    // What each value may hold now: its last acknowledged write, or the one
    // this run's writer was making when it died.
    long note[2];
    while (read(ackRead.Get(), note, sizeof note) == static_cast<ssize_t>(sizeof note)) takeNote(note);
    ackRead.Reset();

    SCOPED_TRACE("run " + std::to_string(run));
    std::wstring text;
    ASSERT_EQ(ERROR_SUCCESS, key.QueryString(L"Text", text));
    long textNext = next[0];
    EXPECT_TRUE(text == Pattern(acked[0]) || text == Pattern(textNext)) << acked[0];
    DWORD type = 0;
    std::vector<BYTE> big;
    ASSERT_EQ(ERROR_SUCCESS, key.QueryValue(L"Big", type, big));
    std::string got(big.begin(), big.end());
    long bigNext = next[1];
    EXPECT_TRUE(got == BigPattern(acked[1]) || got == BigPattern(bigNext)) << acked[1];
    if (text == Pattern(textNext)) acked[0] = textNext;
    if (got == BigPattern(bigNext)) acked[1] = bigNext;
    if (HasFailure()) break;
  }

  // Every run's writer got at least one write done before it was killed.
  EXPECT_GE(acked[0], 200) << acked[0] << " " << acked[1];

  // Every value file parses; what the dead writers left is tidied by the next write.
  ASSERT_EQ(ERROR_SUCCESS, key.SetDword(L"After", 1));
  for (const auto& entry : fs::directory_iterator(KeyFolderOf(test.path()))) {
    std::string name = entry.path().filename().string();
    EXPECT_NE(0u, name.rfind("@tmp-", 0)) << name;
    if (name[0] != 'v') continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes(std::istreambuf_iterator<char>(in), {});
    platform::registry::ValueRecord record;
    EXPECT_TRUE(platform::registry::ParseValueRecord(bytes, record)) << name;
  }
}

TEST(RegistryConcurrency, FourWritersLoseNoAcknowledgedWrite) {
  ScopedTestKey test;
  constexpr int kWriters = 4;
  constexpr int kValues = 30;
  std::vector<pid_t> children;
  fflush(nullptr);
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = fork();
    if (pid == 0) {
      // All four make the same keys at the same moment, then write into both.
      RegKey common;
      RegKey own;
      if (common.Create(test.root(), test.path() + L"\\Shared\\Common") != ERROR_SUCCESS) _exit(2);
      if (own.Create(test.root(), test.path() + L"\\Shared\\W" + std::to_wstring(w)) !=
          ERROR_SUCCESS) {
        _exit(3);
      }
      for (int j = 0; j < kValues; ++j) {
        std::wstring name = L"w" + std::to_wstring(w) + L"-" + std::to_wstring(j);
        if (common.SetString(name, Pattern(w * 1000 + j)) != ERROR_SUCCESS) _exit(4);
        if (own.SetDword(L"v" + std::to_wstring(j), static_cast<DWORD>(w * 1000 + j)) !=
            ERROR_SUCCESS)
          _exit(5);
      }
      _exit(0);
    }
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(0, WEXITSTATUS(status));
  }
  RegKey common;
  ASSERT_EQ(ERROR_SUCCESS, common.Open(test.root(), test.path() + L"\\Shared\\Common"));
  std::vector<std::wstring> names;
  ASSERT_EQ(ERROR_SUCCESS, common.EnumValueNames(names));
  EXPECT_EQ(static_cast<std::size_t>(kWriters * kValues), names.size());
  for (int w = 0; w < kWriters; ++w) {
    RegKey own;
    ASSERT_EQ(ERROR_SUCCESS,
              own.Open(test.root(), test.path() + L"\\Shared\\W" + std::to_wstring(w)));
    for (int j = 0; j < kValues; ++j) {
      std::wstring text;
      ASSERT_EQ(ERROR_SUCCESS,
                common.QueryString(L"w" + std::to_wstring(w) + L"-" + std::to_wstring(j), text));
      EXPECT_EQ(Pattern(w * 1000 + j), text);
      DWORD v = 0;
      ASSERT_EQ(ERROR_SUCCESS, own.QueryDword(L"v" + std::to_wstring(j), v));
      EXPECT_EQ(static_cast<DWORD>(w * 1000 + j), v);
    }
  }
  RegKey shared;
  ASSERT_EQ(ERROR_SUCCESS, shared.Open(test.root(), test.path() + L"\\Shared"));
  ASSERT_EQ(ERROR_SUCCESS, shared.EnumSubKeys(names));
  EXPECT_EQ((std::vector<std::wstring>{L"Common", L"W0", L"W1", L"W2", L"W3"}), names);
}

}  // namespace

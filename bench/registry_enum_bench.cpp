// What walking a key by index costs: the RegEnumKeyExW / RegEnumValueW loops
// that callers and `ksreg query` run, measured against reading the same
// folder directly (readdir, and for data every file read whole). Each run
// times both and reports "ratio" = ours / direct.
//
// The keys and values are laid down in the store's own layout by the
// store's own encoders: made one by one through the API, every one of them
// is synced to disk, and 10,000 would take minutes before the first run.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_root.h"
#include "platform/base/unique_fd.h"
#include "platform/folders/known_folders.h"
#include "platform/registry/key_name.h"
#include "platform/registry/key_store.h"
#include "platform/registry/reg_key.h"
#include "platform/registry/value_file.h"
#include "platform/registry/winreg.h"
#include "tools/ksreg/ksreg_commands.h"

namespace {

namespace fs = std::filesystem;
namespace reg = platform::registry;
using Clock = std::chrono::steady_clock;

bench::ScratchRoot g_root;  // before anything touches the registry or the data folder

// HKLM when this process may write it (root), else the user's own hive.
bool AsRoot() { return geteuid() == 0; }
HKEY Hive() { return AsRoot() ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

fs::path FolderOf(const std::wstring& path) {
  std::vector<std::wstring> names;
  reg::SplitKeyPath(path, names);
  fs::path folder = AsRoot() ? platform::folders::RegistryFolder() / "HKLM"
                             : platform::folders::UserConfigFolder(geteuid()) / "registry";
  for (const auto& n : names) folder /= reg::SubKeyEntry(n);
  return folder;
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
}

// The key `path` through the API, then `subKeys` sub-keys and `values` values
// of `valueBytes` each written straight into its folder.
void MakeKey(const std::wstring& path, int subKeys, int values, std::size_t valueBytes) {
  reg::RegKey key;
  if (key.Create(Hive(), path) != ERROR_SUCCESS) std::abort();
  fs::path folder = FolderOf(path);
  for (int i = 0; i < subKeys; ++i) {
    std::wstring name = L"Sub" + std::to_wstring(i);
    fs::path sub = folder / reg::SubKeyEntry(name);
    fs::create_directory(sub);
    reg::ValueRecord record;
    record.name = name;
    record.data.assign(16, '\0');
    for (int b = 0; b < 4; ++b) record.data[b] = static_cast<char>(i >> (8 * b));
    WriteFile(sub / reg::kKeyRecordFile, reg::EncodeValueRecord(record));
  }
  for (int i = 0; i < values; ++i) {
    reg::ValueRecord record;
    record.type = REG_BINARY;
    record.name = L"Value" + std::to_wstring(i);
    record.data.assign(valueBytes, static_cast<char>(i));
    WriteFile(folder / reg::ValueEntry(record.name), reg::EncodeValueRecord(record));
  }
  // One write through the API, so that readers see the hive as changed.
  if (key.SetDword(L"Made", 1) != ERROR_SUCCESS) std::abort();
}

// The direct path: the folder's entries, as readdir gives them.
std::size_t ReadFolder(const fs::path& folder) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) std::abort();
  std::size_t count = 0;
  while (dirent* e = readdir(dir)) count += e->d_name[0] != '.';
  closedir(dir);
  return count;
}

// The direct path with data: every file of the folder read whole.
std::size_t ReadFolderFiles(const fs::path& folder) {
  std::size_t bytes = 0;
  std::vector<char> buffer(1 << 16);
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const platform::UniqueFd fd(open(entry.path().c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) continue;
    for (ssize_t n; (n = read(fd.Get(), buffer.data(), buffer.size())) > 0;) {
      bytes += static_cast<std::size_t>(n);
    }
  }
  return bytes;
}

double Seconds(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

// Runs `ours` and `direct` once per iteration; the iteration's time is ours.
template <typename Ours, typename Direct>
void Compare(benchmark::State& state, Ours ours, Direct direct) {
  double oursTotal = 0;
  double directTotal = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    benchmark::DoNotOptimize(ours());
    double o = Seconds(start);
    start = Clock::now();
    benchmark::DoNotOptimize(direct());
    directTotal += Seconds(start);
    oursTotal += o;
    state.SetIterationTime(o);
  }
  double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = 1000 * oursTotal / n;
  state.counters["direct_ms"] = 1000 * directTotal / n;
  state.counters["ratio"] = directTotal > 0 ? oursTotal / directTotal : 0;
}

const std::wstring kWide = L"Software\\KsBench\\Wide";
const std::wstring kHeavy = L"Software\\KsBench\\Heavy";

void PrepareWide(int count) {
  static int made = -1;
  if (made == count) return;
  reg::RegKey parent;
  parent.Open(Hive(), L"Software\\KsBench", KEY_ALL_ACCESS);
  if (parent.IsOpen()) parent.DeleteTree(L"Wide");
  MakeKey(kWide, count, 0, 0);
  made = count;
}

void PrepareHeavy() {
  static bool made = false;
  if (made) return;
  MakeKey(kHeavy, 0, 400, 64 * 1024);
  made = true;
}

// RegEnumKeyExW from index 0 until ERROR_NO_MORE_ITEMS on one handle.
void BM_WalkSubKeys(benchmark::State& state) {
  int count = static_cast<int>(state.range(0));
  PrepareWide(count);
  fs::path folder = FolderOf(kWide);
  Compare(
      state,
      [&] {
        reg::RegKey key;
        std::vector<std::wstring> names;
        if (key.Open(Hive(), kWide) != ERROR_SUCCESS || key.EnumSubKeys(names) != ERROR_SUCCESS ||
            names.size() != static_cast<std::size_t>(count)) {
          std::abort();
        }
        return names.size();
      },
      [&] { return ReadFolder(folder); });
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_WalkSubKeys)->Arg(1000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);

// `ksreg query` of the same key, its output kept in memory.
void BM_KsregQuerySubKeys(benchmark::State& state) {
  int count = static_cast<int>(state.range(0));
  PrepareWide(count);
  fs::path folder = FolderOf(kWide);
  std::wstring arg = (AsRoot() ? L"HKLM\\" : L"HKCU\\") + kWide;
  Compare(
      state,
      [&] {
        std::wstring out;
        ksreg::Io io;
        io.out = [&](const std::wstring& t) { out += t; };
        io.err = [&](const std::wstring& t) { out += t; };
        io.confirm = [](const std::wstring&) { return false; };
        if (ksreg::Run({L"query", arg}, io) != 0) std::abort();
        return out.size();
      },
      [&] { return ReadFolder(folder); });
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_KsregQuerySubKeys)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);

// RegEnumValueW for names only over 400 values of 64 KiB: no data is read.
void BM_WalkValueNames(benchmark::State& state) {
  PrepareHeavy();
  fs::path folder = FolderOf(kHeavy);
  Compare(
      state,
      [&] {
        reg::RegKey key;
        std::vector<std::wstring> names;
        if (key.Open(Hive(), kHeavy) != ERROR_SUCCESS ||
            key.EnumValueNames(names) != ERROR_SUCCESS || names.size() != 401) {
          std::abort();
        }
        return names.size();
      },
      [&] { return ReadFolder(folder); });
  state.SetItemsProcessed(state.iterations() * 401);
}
BENCHMARK(BM_WalkValueNames)->UseManualTime()->Unit(benchmark::kMillisecond);

// RegEnumValueW with the data of each value, as callers that copy a key do.
void BM_WalkValuesWithData(benchmark::State& state) {
  PrepareHeavy();
  fs::path folder = FolderOf(kHeavy);
  std::vector<BYTE> data(1 << 20);
  std::vector<wchar_t> name(REG_MAX_VALUE_NAME_CHARS + 1);
  Compare(
      state,
      [&] {
        reg::RegKey key;
        if (key.Open(Hive(), kHeavy) != ERROR_SUCCESS) std::abort();
        std::size_t bytes = 0;
        for (DWORD i = 0;; ++i) {
          DWORD chars = static_cast<DWORD>(name.size());
          DWORD size = static_cast<DWORD>(data.size());
          DWORD type = 0;
          LSTATUS st =
              RegEnumValueW(key.get(), i, name.data(), &chars, nullptr, &type, data.data(), &size);
          if (st == ERROR_NO_MORE_ITEMS) break;
          if (st != ERROR_SUCCESS) std::abort();
          bytes += size;
        }
        return bytes;
      },
      [&] { return ReadFolderFiles(folder); });
  state.SetBytesProcessed(state.iterations() * 400 * 64 * 1024);
}
BENCHMARK(BM_WalkValuesWithData)->UseManualTime()->Unit(benchmark::kMillisecond);

// `ksreg query` of the same key: every value's data read once and shown as
// text. Most of the time goes into the text (64 KiB of binary is 128 Ki hex
// digits a value), which the direct path does not make.
void BM_KsregQueryValues(benchmark::State& state) {
  PrepareHeavy();
  fs::path folder = FolderOf(kHeavy);
  std::wstring arg = (AsRoot() ? L"HKLM\\" : L"HKCU\\") + kHeavy;
  Compare(
      state,
      [&] {
        std::size_t bytes = 0;
        ksreg::Io io;
        io.out = [&](const std::wstring& t) { bytes += t.size(); };
        io.err = [&](const std::wstring& t) { bytes += t.size(); };
        io.confirm = [](const std::wstring&) { return false; };
        if (ksreg::Run({L"query", arg}, io) != 0) std::abort();
        return bytes;
      },
      [&] { return ReadFolderFiles(folder); });
  state.SetBytesProcessed(state.iterations() * 400 * 64 * 1024);
}
BENCHMARK(BM_KsregQueryValues)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

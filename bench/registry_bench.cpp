// What a registry read costs when nothing changed: the diagnostic log reads
// "LogLevel" on every line, so a read of an unchanged DWORD should cost
// about a microsecond. Runs under its own temporary root.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bench_root.h"
#include "platform/registry/reg_key.h"
#include "platform/registry/winreg.h"

namespace {

const wchar_t kLogging[] = L"Software\\Brackwater\\Logging\\BkwCore";

bench::ScratchRoot g_root;  // before anything touches the registry or the data folder

// HKLM when this process may write it (root), else the user's own hive.
HKEY Hive() {
  static HKEY hive = [] {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kLogging, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) == ERROR_SUCCESS) {
      RegCloseKey(key);
      return HKEY_LOCAL_MACHINE;
    }
    return HKEY_CURRENT_USER;
  }();
  return hive;
}

void Prepare() {
  platform::registry::RegKey key;
  if (key.Create(Hive(), kLogging) != ERROR_SUCCESS ||
      key.SetDword(L"LogLevel", 15) != ERROR_SUCCESS) {
    std::abort();
  }
}

// The logger's pattern: open the key, read four bytes, close the key.
void BM_OpenQueryClose(benchmark::State& state) {
  Prepare();
  for (auto _ : state) {
    HKEY key = nullptr;
    DWORD value = 0;
    DWORD bytes = sizeof value;
    if (RegOpenKeyExW(Hive(), kLogging, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key) ==
        ERROR_SUCCESS) {
      RegQueryValueExW(key, L"LogLevel", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &bytes);
      RegCloseKey(key);
    }
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_OpenQueryClose);

// A key kept open, read through RegKey::QueryDword.
void BM_QueryDwordOnOpenKey(benchmark::State& state) {
  Prepare();
  platform::registry::RegKey key;
  key.Open(Hive(), kLogging, KEY_READ);
  for (auto _ : state) {
    DWORD value = 0;
    key.QueryDword(L"LogLevel", value);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_QueryDwordOnOpenKey);

// A setting that is not there: the answer is kept too.
void BM_OpenMissingKey(benchmark::State& state) {
  Prepare();
  for (auto _ : state) {
    HKEY key = nullptr;
    LSTATUS st =
        RegOpenKeyExW(Hive(), L"Software\\Brackwater\\Logging\\Missing", 0, KEY_QUERY_VALUE, &key);
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_OpenMissingKey);

// For comparison: a write (synced to disk) followed by the read that must
// then go to the files.
void BM_SetThenRead(benchmark::State& state) {
  Prepare();
  platform::registry::RegKey key;
  key.Open(Hive(), kLogging, KEY_ALL_ACCESS);
  DWORD i = 0;
  for (auto _ : state) {
    key.SetDword(L"LogLevel", ++i);
    DWORD value = 0;
    key.QueryDword(L"LogLevel", value);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_SetThenRead)->Iterations(200);

}  // namespace

// The cost of checksumming downloaded packages and data files (bulk bytes)
// and of the short texts digested for logins.
#include <benchmark/benchmark.h>

#include <string>

#include "common/md5/md5_checksum.h"

static void BM_BufferMD5_1MiB(benchmark::State& state) {
  std::string buffer(1 << 20, '\0');
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<char>(i * 131 + 7);
  for (auto _ : state) {
    benchmark::DoNotOptimize(CMD5Checksum::GetBufferMD5(buffer.data(), buffer.size()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(buffer.size()));
}
BENCHMARK(BM_BufferMD5_1MiB);

static void BM_StringMD5_Login(benchmark::State& state) {
  const std::wstring text = L"4f1c2a9be0d34c7a8b6e5d4c3b2a1908parent@example.com";
  for (auto _ : state) {
    benchmark::DoNotOptimize(CMD5Checksum::GetStringMD5(text));
  }
}
BENCHMARK(BM_StringMD5_Login);

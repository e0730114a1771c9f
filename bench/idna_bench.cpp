// The cost of the conversions that run on every URL the client decides or
// logs, with and without "xn--" labels.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/idna/idna.h"
#include "common/idna/punycode.h"

using namespace common::idna;

static void BM_FromAcePlainHost(benchmark::State& state) {
  const char* name = "www.example.com";
  std::vector<wchar_t> out(std::strlen(name) + 1);
  std::size_t length = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(IDNA_convert_from_ACE(name, &length, out.data()));
  }
}
BENCHMARK(BM_FromAcePlainHost);

static void BM_FromAceIdnHost(benchmark::State& state) {
  const char* name = "www.xn--mnchen-3ya.xn--n8jok5ay5dzabd5bym9f0cm5685rrjetr6pdxa.jp";
  std::vector<wchar_t> out(std::strlen(name) + 1);
  std::size_t length = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(IDNA_convert_from_ACE(name, &length, out.data()));
  }
}
BENCHMARK(BM_FromAceIdnHost);

static void BM_ToAce(benchmark::State& state) {
  const std::string name = "www.b\xFC" "cher.m\xFCnchen.de";
  char buf[256];
  for (auto _ : state) {
    std::memcpy(buf, name.c_str(), name.size() + 1);
    std::size_t size = sizeof buf;
    benchmark::DoNotOptimize(IDNA_convert_to_ACE(buf, &size));
  }
}
BENCHMARK(BM_ToAce);

static void BM_PunycodeDecodeLongLabel(benchmark::State& state) {
  // The longest label a name can hold: 251 characters after its prefix.
  std::vector<punycode_uint> text;
  for (int i = 0; i < 120; ++i) text.push_back(0x3040 + static_cast<punycode_uint>(i * 7 % 90));
  char encoded[512];
  std::size_t len = sizeof encoded;
  punycode_encode(text.size(), text.data(), nullptr, &len, encoded);
  punycode_uint out[256];
  for (auto _ : state) {
    std::size_t count = 256;
    benchmark::DoNotOptimize(punycode_decode(len, encoded, &count, out, nullptr));
  }
}
BENCHMARK(BM_PunycodeDecodeLongLabel);

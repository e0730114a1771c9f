// The cost of the filter's content rules on the texts they meet: the
// privacy-data search of a posted body (1 MiB, the most the filter keeps,
// against 100 privacy items) and the bad-word search of a long URL (1000
// characters against 1000 words). Both searches are built once per list
// snapshot and then take time linear in the text; the byte rates of the
// different text sizes show it.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "core/service/content/keyword_search.h"

namespace {

using namespace core::service;

const std::vector<std::wstring> kVocabulary = {
    L"the",     L"and",    L"order",  L"delivery", L"address", L"please", L"call",   L"me",     L"at",
    L"street",  L"number", L"thanks", L"friday",   L"school",  L"game",   L"photo",  L"class",  L"message",
    L"weekend", L"park",   L"green",  L"road",     L"city",    L"summer", L"ticket", L"price",  L"email"};

// A form body of `size` characters: words, numbers and fields, as a posted
// message reads.
std::wstring MakeBody(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::wstring body = L"subject=Hello. ";
  while (body.size() < size) {
    const unsigned pick = random() % 20;
    if (pick == 0) {
      body += L"&field" + std::to_wstring(random() % 50) + L"=";
    } else if (pick < 4) {
      body += std::to_wstring(random() % 100000);
      body += L' ';
    } else {
      body += kVocabulary[random() % kVocabulary.size()];
      body += pick == 4 ? L". " : L" ";
    }
  }
  body.resize(size);
  return body;
}

// 100 privacy items: names (mode 1), numbers written with separators
// (mode 2) and addresses of which most of the words may be given (mode 3).
std::wstring PrivacyList() {
  std::mt19937 random(3);
  std::wstring list;
  for (int i = 0; i < 40; ++i) {
    list += L"firstname" + std::to_wstring(i) + L" lastname" + std::to_wstring(i) + L"\u00FD1\u00FF";
  }
  for (int i = 0; i < 40; ++i) {
    list += L"555-" + std::to_wstring(1000 + random() % 9000) + L"\u00FD2\u00FF";
  }
  for (int i = 0; i < 20; ++i) {
    list += std::to_wstring(10 + i) + L" green park road city\u00FD3\u00FF";
  }
  list += L"my password\u00FFsecretword\u00FF";
  return list;
}

void BM_PrivacySearchOfPost(benchmark::State& state) {
  const CKeywordSearch search = CKeywordSearch::FromAnswers(L"", PrivacyList());
  const std::wstring body = MakeBody(static_cast<std::size_t>(state.range(0)), 1);
  std::size_t found = 0;
  for (auto _ : state) {
    std::vector<PrivacyHit> hits;
    search.DoesPrivacyDataOccur(body, hits);
    found = hits.size();
    benchmark::DoNotOptimize(hits);
  }
  state.counters["hits"] = static_cast<double>(found);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PrivacySearchOfPost)->Arg(64 << 10)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

std::wstring BadWordList(int count) {
  std::wstring list;
  for (int i = 0; i < count; ++i) {
    // Words and a few phrases, none of which the URL holds.
    list += i % 10 == 0 ? L"bad" + std::to_wstring(i) + L" phrase" + std::to_wstring(i) : L"badword" + std::to_wstring(i);
    list += L'\u00FF';
  }
  return list;
}

std::wstring MakeUrl(std::size_t size) {
  std::wstring url = L"http://www.example.test/search/results?";
  std::mt19937 random(5);
  while (url.size() < size) {
    url += kVocabulary[random() % kVocabulary.size()] + L"=" + std::to_wstring(random() % 100000) + L"&";
  }
  url.resize(size);
  return url;
}

void BM_BadWordSearchOfUrl(benchmark::State& state) {
  const CKeywordSearch search = CKeywordSearch::FromAnswers(BadWordList(static_cast<int>(state.range(1))), L"");
  const std::wstring url = MakeUrl(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(search.FindBadWord(url));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BadWordSearchOfUrl)->Args({1000, 1000})->Args({1000, 10})->Args({4000, 1000})->Unit(benchmark::kMicrosecond);

// Building the lists happens once per refresh.
void BM_BuildKeywordLists(benchmark::State& state) {
  const std::wstring badWords = BadWordList(1000);
  const std::wstring privacy = PrivacyList();
  for (auto _ : state) benchmark::DoNotOptimize(CKeywordSearch::FromAnswers(badWords, privacy));
}
BENCHMARK(BM_BuildKeywordLists)->Unit(benchmark::kMicrosecond);

}  // namespace

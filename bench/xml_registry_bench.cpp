// The cost of the XML wrapper's handle registry, which every search result
// goes through with a linear walk: loading a report-sized document (one
// handle per element) and finding the last of N entries by name and
// attribute, as the report builders do for each record they add.
#include <benchmark/benchmark.h>

#include <string>

#include "common/xml/xml.h"
#include "common/xml/xml_node.h"

namespace {

std::wstring Sites(int count) {
  std::wstring text = L"<sites>";
  for (int i = 0; i < count; ++i) {
    text += L"<site name='site" + std::to_wstring(i) + L".example' blocked='" + std::to_wstring(i % 7) + L"'>" +
            L"<visit>/</visit></site>";
  }
  return text + L"</sites>";
}

void BM_LoadXml(benchmark::State& state) {
  const std::wstring text = Sites(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    CXML xml;
    benchmark::DoNotOptimize(xml.LoadXml(text.c_str()));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LoadXml)->Range(16, 4096);

void BM_FindLastByAttribute(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  CXML xml;
  CXMLNode* root = xml.LoadXml(Sites(count).c_str());
  const std::wstring last = L"site" + std::to_wstring(count - 1) + L".example";
  for (auto _ : state) {
    benchmark::DoNotOptimize(xml.FindChildByAttribute(root, L"site", L"name", last.c_str()));
  }
}
BENCHMARK(BM_FindLastByAttribute)->Range(16, 4096);

void BM_BuildReport(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    CXML xml;
    CXMLNode* root = xml.AddElement(nullptr, L"sites", nullptr);
    for (int i = 0; i < count; ++i) {
      CXMLNode* site = xml.AddElement(root, L"site", nullptr);
      site->SetAttributeInt(L"blocked", i);
      xml.AddElement(site, L"visit", L"/");
    }
    benchmark::DoNotOptimize(xml.GetXml());
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_BuildReport)->Range(16, 4096);

}  // namespace

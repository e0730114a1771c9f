// The activity report's build against the least any report of the same
// records must do, in one run: ours turns the parsed records of a member
// into the activity document (every site with every address, programs,
// conversations, mail and the time of day); the direct path only counts each
// record's site and address in a hash table. Run at 10,000 and 100,000
// records: "build_s" growing about tenfold says the build grows with its
// records, not with their square (the build that searched every section's
// children took 29 s of CPU for 100,000 lines).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/bench_root.h"
#include "client/usagelog/activity_report.h"
#include "client/usagelog/usage_record.h"
#include "platform/xml/xml_document.h"

namespace {

bench::ScratchRoot g_root;

using namespace client::usagelog;
using Clock = std::chrono::steady_clock;

// A member's busy days: a few hundred sites, thousands of addresses, some
// programs, conversations and mail, oldest first.
std::vector<std::unique_ptr<CUsageLogRequest>> Records(std::size_t count) {
  std::vector<std::unique_ptr<CUsageLogRequest>> records;
  records.reserve(count);
  const std::int64_t start = 1772409600;
  for (std::size_t i = 0; i < count; ++i) {
    ScopedRecordStamp stamp(L"anna", start + static_cast<std::int64_t>(i) * 7);
    const std::size_t kind = i % 20;
    if (kind == 0) {
      records.push_back(std::make_unique<CUsageLogRequestApp>(L"4662,tool" + std::to_wstring(i % 97) + L".exe",
                                                              L"Tool", i % 3 == 0));
    } else if (kind == 1) {
      records.push_back(std::make_unique<CUsageLogRequestIM>(i % 2 == 0, IM_AIM, L"friend" + std::to_wstring(i % 31),
                                                             L"message " + std::to_wstring(i)));
    } else if (kind == 2) {
      auto mail = std::make_unique<CUsageLogRequestEmail>();
      mail->m_address = L"someone" + std::to_wstring(i % 53) + L"@family.example";
      records.push_back(std::move(mail));
    } else {
      const std::wstring url = L"http://www.site" + std::to_wstring(i % 400) + L".example/page/" +
                               std::to_wstring(i % 5000) + L"?q=a&b=<c>";
      records.push_back(std::make_unique<CUsageLogRequestURL>(client::usagelog::CUrlRecord(url), i % 11 == 0,
                                                              std::uint64_t{1} << (i % 30)));
    }
  }
  return records;
}

void BM_ActivityReportBuild(benchmark::State& state) {
  const auto records = Records(static_cast<std::size_t>(state.range(0)));
  std::vector<const CUsageLogRequest*> pointers;
  for (const auto& record : records) pointers.push_back(record.get());
  ActivityReportInput input{L"anna", 1772409600, 1772409600 + 30 * 86400, L"/usr/share/kinshield/ksdloc_en-US",
                            L"en-US", L"7"};
  ActivityReportOptions options;
  options.reasonText = [](const std::wstring& category, bool) { return category; };

  double ours = 0, direct = 0;
  std::size_t built = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    platform::xml::Document document;
    UsageReportBuilder(options).Build(document, pointers, input);
    benchmark::DoNotOptimize(document);
    const auto middle = Clock::now();
    std::unordered_map<std::wstring, std::size_t> counts;
    for (const CUsageLogRequest* record : pointers) {
      if (record->Kind() != UsageLog_URL) continue;
      const auto& url = static_cast<const CUsageLogRequestURL&>(*record);
      ++counts[url.m_url.domain];
      ++counts[url.m_url.raw];
    }
    benchmark::DoNotOptimize(counts);
    const auto end = Clock::now();
    ours += std::chrono::duration<double>(middle - start).count();
    direct += std::chrono::duration<double>(end - middle).count();
    ++built;
  }
  state.counters["records"] = static_cast<double>(state.range(0));
  state.counters["build_s"] = ours / static_cast<double>(built);
  state.counters["ratio"] = ours / direct;
}
BENCHMARK(BM_ActivityReportBuild)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

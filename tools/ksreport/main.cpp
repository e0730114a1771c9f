// ksreport --user NAME --from YYYY-MM-DD --to YYYY-MM-DD [--folder DIR]
//          [--xml FILE] [--html FILE] [--style ADDRESS] [--module NAME]
// Builds the member's activity report from the daily usage logs (the data
// folder's, or DIR) of the days from..to, writes the XML and the page, and
// prints the XML when no file is named. The category names come from the
// resource module NAME (default ksdloc_en-US) in the suite's share folder.
#include <cstdio>
#include <algorithm>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/usagelog/activity_report.h"
#include "client/usagelog/usage_log_files.h"
#include "platform/resources/resource_module.h"
#include "platform/text/codec.h"
#include "platform/xml/xml_document.h"
#include "platform/xml/xslt.h"

namespace {

using namespace client::usagelog;

constexpr const char* kUsage =
    "usage: ksreport --user NAME --from YYYY-MM-DD --to YYYY-MM-DD [--folder DIR] [--xml FILE] [--html FILE]\n"
    "                [--style res://ksdloc_en-US/html/250] [--module ksdloc_en-US]\n";

// Local midnight of the date, or -1.
std::int64_t LocalDay(const std::string& text) {
  std::tm day{};
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d", &day.tm_year, &day.tm_mon, &day.tm_mday) != 3) return -1;
  day.tm_year -= 1900;
  day.tm_mon -= 1;
  day.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&day));
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args{{"--style", "res://ksdloc_en-US/html/250"}, {"--module", "ksdloc_en-US"}};
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  if (argc % 2 == 0 || !args.count("--user") || !args.count("--from") || !args.count("--to")) {
    std::cerr << kUsage;
    return 2;
  }
  const std::int64_t begin = LocalDay(args["--from"]);
  const std::int64_t lastDay = LocalDay(args["--to"]);
  if (begin < 0 || lastDay < begin) {
    std::cerr << "ksreport: bad date range\n" << kUsage;
    return 2;
  }
  const std::int64_t end = lastDay + 86399;
  if (auto module = platform::resources::ResourceModule::Load(args["--module"])) {
    platform::resources::SetCurrentModule(std::move(module));
  } else {
    std::cerr << "ksreport: no resource module " << args["--module"] << "; categories are shown as numbers\n";
  }
  const std::filesystem::path folder = args.count("--folder") ? std::filesystem::path(args["--folder"]) : GetLogFolder();

  std::vector<std::unique_ptr<CUsageLogRequest>> records;
  for (const auto& file : ListLogFiles(folder, true)) {
    for (auto& record : ReadLogFile(file)) {
      if (record->Time() >= begin && record->Time() <= end) records.push_back(std::move(record));
    }
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& a, const auto& b) { return a->Time() < b->Time(); });
  std::vector<const CUsageLogRequest*> pointers;
  for (const auto& record : records) pointers.push_back(record.get());

  platform::xml::Document document;
  ActivityReportInput input;
  input.userName = platform::text::Utf8ToWide(args["--user"]);
  input.beginDate = begin;
  input.endDate = lastDay;
  input.locale = L"en-US";
  UsageReportBuilder(ActivityReportOptions{}).Build(document, pointers, input);

  if (args.count("--xml")) {
    if (!document.Save(args["--xml"])) {
      std::cerr << "ksreport: cannot write " << args["--xml"] << "\n";
      return 1;
    }
  } else if (!args.count("--html")) {
    std::cout << platform::text::WideToUtf8(document.Serialize());
  }
  if (args.count("--html")) {
    auto sheet = platform::xml::XslStylesheet::Load(args["--style"]);
    const auto page = sheet ? platform::xml::XslProcessor(sheet).Transform(document) : std::nullopt;
    if (!page) {
      std::cerr << "ksreport: the style sheet " << args["--style"] << " could not render the report\n";
      return 1;
    }
    std::ofstream(args["--html"], std::ios::binary) << platform::text::WideToUtf8(*page);
  }
  std::cerr << "ksreport: " << records.size() << " records of the range, report of " << args["--user"] << "\n";
  return 0;
}

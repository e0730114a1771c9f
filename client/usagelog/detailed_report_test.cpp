// The detailed report's declaration and the order of the details inside an
// entry: newest first, ahead of the entry's own text.
#include "client/usagelog/detailed_report.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/text/codec.h"
#include "tests/testkit/utc_time_zone.h"

namespace client::usagelog {
namespace {

using platform::xml::Document;
using platform::xml::Node;
using platform::xml::NodeType;

constexpr std::int64_t kReportDay = 1772409600;  // Monday 2 March 2026, 00:00 UTC
constexpr std::int64_t kOneHour = 3600;

class DetailedReportTest : public ::testing::Test {
 protected:
  testkit::UtcTimeZone m_utc;

  template <typename Record, typename... Args>
  void Add(std::int64_t time, Args&&... args) {
    ScopedRecordStamp stamp(L"anna", time);
    m_records.push_back(std::make_unique<Record>(std::forward<Args>(args)...));
  }

  Node Build(Document& document) {
    std::vector<const CUsageLogRequest*> pointers;
    for (const auto& record : m_records) pointers.push_back(record.get());
    ActivityReportInput input{L"anna", kReportDay, kReportDay + kOneHour * 24, L"C:\\res", L"en-US", L"7"};
    return BuildDetailedReport(document, pointers, input, {});
  }

  // Each child of the section's first entry: its element name and
  // timestamp, or "#text" and the text.
  static std::vector<std::wstring> Children(const Node& root, const wchar_t* section) {
    std::vector<std::wstring> seen;
    Node found;
    for (Node child = root.FirstChild(); child && !found; child = child.NextSibling()) {
      if (child.Name() == section) found = child.FirstChild();
    }
    for (Node child = found ? found.FirstChild() : Node(); child; child = child.NextSibling()) {
      if (child.Type() == NodeType::kText) {
        seen.push_back(L"#text " + child.Value());
      } else {
        seen.push_back(child.Name() + L" " + child.Attribute(L"timestamp").value_or(L""));
      }
    }
    return seen;
  }

  std::vector<std::unique_ptr<CUsageLogRequest>> m_records;
};

TEST_F(DetailedReportTest, DeclaresUtf16AndPutsEachNewDetailFirst) {
  const CUrlRecord forum(L"http://www.forum.example/post");
  Add<CUsageLogRequestPost>(kReportDay + 8 * kOneHour, forum, L"555-0101", L"call me at 555-0101");
  Add<CUsageLogRequestPost>(kReportDay + 9 * kOneHour, forum, L"Elm Street", L"I live on Elm Street");
  Add<CUsageLogRequestPost>(kReportDay + 10 * kOneHour, forum, L"anna@example", L"write to anna@example");
  Add<CUsageLogRequestIM>(kReportDay + 8 * kOneHour, true, IM_AIM, L"Chat Room", L"first");
  Add<CUsageLogRequestIM>(kReportDay + 9 * kOneHour, false, IM_AIM, L"Chat Room", L"second");
  Document document;
  const Node root = Build(document);
  ASSERT_TRUE(root);

  const std::wstring text = document.Serialize();
  EXPECT_EQ(text.rfind(L"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<root ", 0), 0u)
      << platform::text::WideToUtf8(text.substr(0, 80));
  const struct {
    const wchar_t* section;
    std::vector<std::wstring> children;
  } cases[] = {
      {L"logged-postdata",
       {L"post-detail 03/02/2026 - 10:00 AM", L"post-detail 03/02/2026 - 09:00 AM", L"post-detail 03/02/2026 - 08:00 AM",
        L"#text forum.example"}},
      {L"logged-im", {L"im-detail 03/02/2026 - 09:00 AM", L"im-detail 03/02/2026 - 08:00 AM"}},
  };
  for (const auto& c : cases) {
    const std::vector<std::wstring> seen = Children(root, c.section);
    EXPECT_EQ(seen, c.children) << platform::text::WideToUtf8(c.section);
  }
}

}  // namespace
}  // namespace client::usagelog

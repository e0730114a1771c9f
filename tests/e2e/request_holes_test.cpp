// The hole table against the fake client: every row (tests/e2e/hole_table.h)
// is decided as the server reads it, and an answer of the client that
// cannot be read blocks.
//
// Needs root (a network namespace, nftables, another uid) and nginx; skips
// with the reason where it cannot run.
#include <gtest/gtest.h>

#include "tests/e2e/hole_table.h"

namespace e2e {
namespace {

class RequestHolesTest : public CoreTrafficTest {
 protected:
  static void SetUpTestSuite() {
    if (Installation::Get().skip.empty()) s_origins = std::make_unique<HoleOrigins>(true);
  }
  static void TearDownTestSuite() { s_origins.reset(); }
  void SetUp() override {
    if (s_origins && !s_origins->skip().empty()) GTEST_SKIP() << s_origins->skip();
    CoreTrafficTest::SetUp();
  }
  std::vector<std::string> MoreClientRules() const override {
    // The blocked site by its name; an answer that is no verdict for
    // "/garbage.html"; encrypted sites are asked about.
    return {"--regex", ".*https?://blocked\\.test([:/].*)?=>Y cat&cat=3,#",
            "--regex", ".*/garbage\\.html.*=>maybe later",
            "--exact", "PX:categorizessl=>PX:Y"};
  }
  static std::unique_ptr<HoleOrigins> s_origins;
};

std::unique_ptr<HoleOrigins> RequestHolesTest::s_origins;

TEST_F(RequestHolesTest, EveryRowIsDecidedAsTheServerReadsIt) {
  int index = 0;
  for (const HoleRow& row : HoleRows("blocked.test")) {
    RunHoleRow(m_at.uid, *s_origins, row, "row" + std::to_string(++index));
  }
}

TEST_F(RequestHolesTest, AnAnswerThatCannotBeReadBlocks) {
  const HoleRow row{"a client answer that is no verdict", HoleOrigin::Nginx,
                    {"GET /garbage.html?{M} HTTP/1.1\r\nHost: {H}\r\n\r\n"}, {}, HoleEnd::Denied};
  RunHoleRow(m_at.uid, *s_origins, row, "garbage");
  EXPECT_NE(Questions().find("/garbage.html"), std::string::npos) << Questions();
}

}  // namespace
}  // namespace e2e

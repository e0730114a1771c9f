// Several engine threads deciding for one user while the request pipe's
// thread refreshes the lists and the session manager changes the settings:
// run under the sanitizers (address, undefined, and thread in a TSan build),
// this shows that no decision reads state another thread is replacing.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/service/connection/stream_buffer.h"
#include "core/service/filter/testing/filter_test_support.h"

namespace core::service {
namespace {

using testing::FilterTest;
using testing::Containing;

TEST_F(FilterTest, ConcurrentDecisionsAndRefreshesOfOneUser) {
  const auto rules = LoggedInRules({Containing(L"\u00F0http://bad.test/", L"Y cat#")});
  MakeFilter(rules, true);
  m_client->SetRecording(false);
  SetCertificateName(L"9.9.9.9", L"www.site.test");

  constexpr int kDeciders = 6;
  constexpr int kRounds = 400;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  const std::string blockedAnswers[] = {DeniedAnswer("http://bad.test/x", "cat"),
                                        "HTTP/1.1 302 Found\r\nLocation: http://denied.test/ksd.php?lang=de-DE&affid=77"
                                        "&site=http%3A%2F%2Fbad.test%2Fx&r=cat\r\n\r\n",
                                        "HTTP/1.1 302 Found\r\nLocation: http://elsewhere.test/d.php?lang=en-US"
                                        "&affid=77&site=http%3A%2F%2Fbad.test%2Fx&r=cat\r\n\r\n",
                                        "HTTP/1.1 302 Found\r\nLocation: http://elsewhere.test/d.php?lang=de-DE"
                                        "&affid=77&site=http%3A%2F%2Fbad.test%2Fx&r=cat\r\n\r\n"};

  std::vector<std::thread> threads;
  for (int t = 0; t < kDeciders; ++t) {
    threads.emplace_back([&, t] {
      std::uint64_t lastGeneration = 0;
      for (int i = 0; i < kRounds; ++i) {
        const std::uint64_t id = static_cast<std::uint64_t>(t) * 100000 + static_cast<std::uint64_t>(i);
        const auto record = Record(id, L"9.9.9.9", 80);
        m_filter->ConnectOutbound(*record);
        const bool blocked = i % 2 == 0;
        m_filter->InspectOutbound(*record, CStreamBuffer(Get(blocked ? "bad.test" : "good.test", "/x")));
        const NetAction answer = m_filter->InspectInbound(*record, CStreamBuffer("HTTP/1.1 200 OK\r\n\r\n"));
        if (blocked) {
          const std::string stream = record->RedirectStream();
          bool known = false;
          for (const std::string& expected : blockedAnswers) known = known || stream == expected;
          if (answer != NetAction_Redirect || !known) ++failures;
        } else if (answer != NetAction_Continue) {
          ++failures;
        }
        m_filter->ShouldRedirectConnection(*Record(id, L"9.9.9.9", 443));
        m_filter->ShouldRedirectConnection(*Record(id, L"9.9.9.9", 587));
        const std::uint64_t generation = m_filter->Lists().Current()->generation;
        if (generation < lastGeneration) ++failures;
        lastGeneration = generation;
      }
    });
  }
  // One connection whose inbound and outbound chunks come on two threads.
  const auto shared = Record(5, L"9.9.9.9", 80);
  threads.emplace_back([&] {
    while (!stop) m_filter->InspectOutbound(*shared, CStreamBuffer(Get("bad.test", "/x")));
  });
  threads.emplace_back([&] {
    while (!stop) m_filter->InspectInbound(*shared, CStreamBuffer("HTTP/1.1 200 OK\r\n\r\n"));
  });
  std::thread refresher([&] {
    int round = 0;
    while (!stop) {
      m_filter->Lists().RefreshUserData();
      m_filter->Answers().SetLocale(round % 2 ? "de-DE" : "en-US");
      m_filter->Answers().SetRedirectUrl(round % 3 ? "" : "http://elsewhere.test/d.php");
      m_filter->SetFeatureFlags(round % 4 ? 0u : std::uint64_t{FilterFeature_SSLSearchRedirect});
      m_client->SetRules(rules);
      ++round;
    }
  });
  for (int t = 0; t < kDeciders; ++t) threads[static_cast<std::size_t>(t)].join();
  stop = true;
  for (std::size_t t = kDeciders; t < threads.size(); ++t) threads[t].join();
  refresher.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(m_filter->Lists().Current()->generation, 0u);
}

}  // namespace
}  // namespace core::service

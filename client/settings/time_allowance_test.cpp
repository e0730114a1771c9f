#include "client/settings/time_allowance.h"

#include <gtest/gtest.h>

#include <map>

#include "client/settings/client_clock.h"

namespace client::settings {
namespace {

struct Event {
  std::uint32_t elapsed;
  std::int32_t warning;
  unsigned logout;
  bool operator==(const Event&) const = default;
};

// Runs the 30-second check from login until the session ends, on a clock
// that the test moves, and records what the user would see.
std::vector<Event> Simulate(SessionTime session, std::uint32_t limitSeconds) {
  std::uint64_t boot = 5000;
  ClientClock clock([&] { return boot; });
  clock.Set(1'000'000);
  session.loginClock = session.accountingClock = clock.Get();
  std::vector<Event> events;
  for (int step = 0; step < 1000; ++step) {
    boot += 30;
    const std::uint32_t now = clock.Get();
    const TimeCheck check = CheckTimeLimit(session, now, 300);
    if (check.account) session.accountingClock = now;
    if (check.warningSeconds != 0 || check.logoutNote != 0)
      events.push_back({now - session.loginClock, check.warningSeconds, check.logoutNote});
    if (check.logoutNote != 0) break;
    if (now - session.loginClock > limitSeconds + 60) break;
  }
  return events;
}

TEST(TimeAllowanceTest, WarningsAndLogoutOnAThirtySecondCheck) {
  SessionTime limit;
  limit.timeLimit = TimeLimitFromMinutes(60);
  EXPECT_EQ(Simulate(limit, 3600), (std::vector<Event>{{2970, 600, 0}, {3270, 300, 0}, {3600, 0, 701}}));

  SessionTime bank;  // the bank runs out before the limit
  bank.timeLimit = TimeLimitFromMinutes(60);
  bank.timeBank = 1200;
  EXPECT_EQ(Simulate(bank, 3600), (std::vector<Event>{{570, 600, 0}, {870, 300, 0}, {1200, 0, 700}}));

  SessionTime emptyBank;
  emptyBank.timeBank = 0;
  EXPECT_EQ(Simulate(emptyBank, 0), (std::vector<Event>{{30, 0, 700}}));

  SessionTime unlimited;
  EXPECT_TRUE(Simulate(unlimited, 7200).empty());

  SessionTime disabled;  // built while filtering was off: never checked
  disabled.timeBank = 0;
  EXPECT_EQ(CheckTimeLimit(disabled, 100, 300).logoutNote, 0u);
}

TEST(TimeAllowanceTest, RemainingSecondsAndLimits) {
  SessionTime s;
  s.loginClock = 1000;
  s.timeLimit = 600;
  EXPECT_EQ(RemainingSeconds(s, 1100), 500u);
  EXPECT_EQ(RemainingSeconds(s, 1600), 0u);
  EXPECT_EQ(RemainingSeconds(s, 9000), 0u) << "used-up time clamps at 0";
  SetTimeBankSeconds(s, 1100, 60);
  EXPECT_EQ(RemainingSeconds(s, 1100), 60u);
  s.timeLimit = s.timeBank = kUnlimitedSeconds;
  EXPECT_EQ(RemainingSeconds(s, 9000), kUnlimitedSeconds);

  struct {
    std::int32_t minutes;
    std::uint32_t seconds;
  } cases[] = {{0, kUnlimitedSeconds}, {-1, kUnlimitedSeconds}, {60, 3600}, {INT32_MAX, kUnlimitedSeconds},
               {71582789, kUnlimitedSeconds}, {7884000, kUnlimitedSeconds}, {7883999, 7883999u * 60}};
  for (const auto& c : cases) EXPECT_EQ(TimeLimitFromMinutes(c.minutes), c.seconds) << c.minutes;
}

TEST(TimeAllowanceTest, ClockRunsOnItsSourceAndResyncsDaily) {
  std::uint64_t boot = 100;
  ClientClock clock([&] { return boot; });
  clock.Set(50);
  boot += 40;
  EXPECT_EQ(clock.Get(), 90u);
  int asked = 0;
  const ClientClock::Sync failing = [&](std::uint32_t&) { return ++asked, false; };
  clock.ResyncWhenDue(failing);
  EXPECT_EQ(asked, 0);
  boot += 86401;
  clock.ResyncWhenDue(failing);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(clock.Get(), 90u + 86401u) << "a failed sync keeps counting locally";
  clock.ResyncWhenDue(failing);
  EXPECT_EQ(asked, 1) << "the next attempt waits another day";
  EXPECT_TRUE(clock.Resync([](std::uint32_t& t) { return t = 7777, true; }));
  EXPECT_EQ(clock.Get(), 7777u);
}

TEST(TimeAllowanceTest, UsageReportsOneAtATime) {
  TimeUsageQueue queue;
  std::map<std::wstring, bool> accepts = {{L"anna", false}, {L"ben", true}};
  std::vector<std::pair<std::wstring, std::int32_t>> sent;
  std::vector<std::pair<std::wstring, std::uint32_t>> banks;
  TimeUsageQueue::Reporter report = [&](const std::wstring& user, std::int32_t seconds, std::uint32_t& remaining) {
    sent.emplace_back(user, seconds);
    remaining = 99;
    return accepts[user] ? 0 : 1;
  };
  // A new bank makes the session account again at once, from inside the report.
  TimeUsageQueue::OnRemaining onRemaining = [&](const std::wstring& user, std::uint32_t remaining) {
    banks.emplace_back(user, remaining);
    queue.Add(user, 5, report, onRemaining);
  };
  queue.Add(L"anna", 10, report, onRemaining);
  queue.Add(L"ben", 20, report, onRemaining);
  EXPECT_EQ(sent, (std::vector<std::pair<std::wstring, std::int32_t>>{{L"anna", 10}, {L"anna", 10}, {L"ben", 20}}));
  EXPECT_EQ(banks, (std::vector<std::pair<std::wstring, std::uint32_t>>{{L"ben", 99}}));
  // anna's failed report stays; ben's nested usage waits for the next report.
  EXPECT_EQ(queue.Pending(), (std::vector<std::pair<std::wstring, std::int32_t>>{{L"anna", 10}, {L"ben", 5}}));
  accepts[L"anna"] = true;
  sent.clear();
  queue.Add(L"ANNA", 1, report, [](const std::wstring&, std::uint32_t) {});
  EXPECT_EQ(sent, (std::vector<std::pair<std::wstring, std::int32_t>>{{L"anna", 11}, {L"ben", 5}}));
  EXPECT_TRUE(queue.Pending().empty());
}

}  // namespace
}  // namespace client::settings

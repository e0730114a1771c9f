#include "sockfilter/core/socket_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace sockfilter {
namespace {

constexpr SocketKind kTcp{2, 1, 6};
constexpr SocketKind kUdp{2, 2, 17};

// One step on the program's descriptors, and what the table must say after.
struct Step {
  std::string what;
  enum Op { Open, OpenLink, Close, Dup, Fork } op;
  int a = -1;
  int b = -1;
  SocketKind kind{};
};

struct Expect {
  int fd;
  bool has;
  SocketKind kind{};
  bool link = false;
};

TEST(SocketTableTest, RecordsFollowDescriptorsAcrossDupCloseAndFork) {
  auto table = std::make_unique<SocketTable>();
  struct Case {
    Step step;
    std::vector<Expect> after;
  };
  const std::vector<Case> cases = {
      {{"socket", Step::Open, 5, -1, kTcp}, {{5, true, kTcp}}},
      {{"dup to a free number", Step::Dup, 5, 6}, {{5, true, kTcp}, {6, true, kTcp}}},
      {{"close the original, the copy stays", Step::Close, 5}, {{5, false}, {6, true, kTcp}}},
      {{"another socket", Step::Open, 7, -1, kUdp}, {{7, true, kUdp}}},
      {{"dup2 onto an open socket replaces it", Step::Dup, 6, 7}, {{6, true, kTcp}, {7, true, kTcp}}},
      {{"dup2 of a non-socket onto a socket clears it", Step::Dup, 3, 7}, {{7, false}, {6, true, kTcp}}},
      {{"dup2 onto itself changes nothing", Step::Dup, 6, 6}, {{6, true, kTcp}}},
      {{"the link", Step::OpenLink, 9, -1, kTcp}, {{9, true, kTcp, true}}},
      {{"a copy of the link is the program's", Step::Dup, 9, 10}, {{9, true, kTcp, true}, {10, true, kTcp, false}}},
      {{"fork: the child's table is the parent's", Step::Fork}, {{6, true, kTcp}, {9, true, kTcp, true}}},
      {{"numbers past the table are not recorded", Step::Open, SocketTable::kMaxDescriptors, -1, kTcp},
       {{SocketTable::kMaxDescriptors, false}}},
      {{"negative numbers are ignored", Step::Dup, 6, -1}, {{6, true, kTcp}, {-1, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step.what);
    switch (c.step.op) {
      case Step::Open:
        table->Open(c.step.a, c.step.kind);
        break;
      case Step::OpenLink:
        table->Open(c.step.a, c.step.kind, true);
        break;
      case Step::Close:
        table->Close(c.step.a);
        break;
      case Step::Dup:
        table->Duplicate(c.step.a, c.step.b);
        break;
      case Step::Fork: {
        // A forked child has a byte-for-byte copy of the parent's memory.
        auto child = std::make_unique<SocketTable>();
        for (int fd = 0; fd < 16; ++fd) {
          SocketRecord record;
          if (table->Find(fd, record)) child->Open(fd, record.kind, record.link);
        }
        table = std::move(child);
        break;
      }
    }
    for (const Expect& e : c.after) {
      SocketRecord record;
      ASSERT_EQ(table->Find(e.fd, record), e.has) << "fd " << e.fd;
      EXPECT_EQ(table->Has(e.fd), e.has);
      if (!e.has) continue;
      EXPECT_EQ(record.kind, e.kind) << "fd " << e.fd;
      EXPECT_EQ(record.link, e.link) << "fd " << e.fd;
    }
  }
}

TEST(SocketTableTest, ByteCountsArePerDescriptorAndStartAtZero) {
  auto table = std::make_unique<SocketTable>();
  table->Open(4, kTcp);
  table->AddSent(4, 100);
  table->AddReceived(4, 7);
  table->AddSent(5, 9);  // no record: nothing counted
  table->Duplicate(4, 5);
  table->AddSent(5, 3);
  SocketRecord four, five;
  ASSERT_TRUE(table->Find(4, four));
  ASSERT_TRUE(table->Find(5, five));
  EXPECT_EQ(four.bytesSent, 100u);
  EXPECT_EQ(four.bytesReceived, 7u);
  EXPECT_EQ(five.bytesSent, 3u);
  // A number taken again after close starts a new record.
  table->Close(4);
  table->Open(4, kUdp);
  ASSERT_TRUE(table->Find(4, four));
  EXPECT_EQ(four.bytesSent, 0u);
  EXPECT_EQ(four.kind, kUdp);
}

}  // namespace
}  // namespace sockfilter

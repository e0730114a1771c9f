#include "platform/netfilter/connect_owners.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "platform/netfilter/testing/fake_proc.h"

namespace platform::netfilter {
namespace {

// Notes as a test writes them.
class TableRecords final : public ConnectRecords {
 public:
  std::optional<ConnectRecord> Find(std::uint64_t cookie) const override {
    const auto it = notes.find(cookie);
    if (it == notes.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::uint64_t, ConnectRecord> notes;
};

// Socket 555 of uid 1000, cookie 77: what sock_diag reported of it.
SocketOwner DiagAnswer(std::uint64_t cookie = 77, std::uint32_t uid = 1000, std::uint64_t inode = 555) {
  SocketOwner owner;
  owner.uid = uid;
  owner.inode = inode;
  owner.cookie = cookie;
  return owner;
}

// The note is taken only where it can name nobody but the process that
// connected; every other case leaves the owner to the /proc road, untouched.
TEST(ConnectOwnersTest, TakesANoteOnlyWhereItNamesTheProcessThatConnected) {
  struct Case {
    const char* what;
    std::optional<ConnectRecord> note;  // under cookie 77
    SocketOwner asked;
    bool taken;
  };
  const ConnectRecord curl{42, 1000, 9000};
  const Case cases[] = {
      {"the connector runs, its start and uid the note's", curl, DiagAnswer(), true},
      {"no note (connected before the notes began, or dropped)", std::nullopt, DiagAnswer(), false},
      {"no cookie (found through /proc/net/tcp)", curl, DiagAnswer(0), false},
      {"a closing socket, which no process holds", curl, DiagAnswer(77, 1000, 0), false},
      {"another user connected this user's socket", ConnectRecord{42, 1001, 9000}, DiagAnswer(), false},
      {"the pid names a process started later", ConnectRecord{42, 1000, 8999}, DiagAnswer(), false},
      {"the pid names no process", ConnectRecord{43, 1000, 9000}, DiagAnswer(), false},
      {"a note without a process", ConnectRecord{0, 1000, 9000}, DiagAnswer(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeProc proc;
    proc.Process(42, "/usr/bin/curl", {"/dev/null", "socket:[555]"}, 1000);
    proc.StartedAt(42, 9000);
    auto records = std::make_shared<TableRecords>();
    if (c.note) records->notes[77] = *c.note;
    ConnectOwners owners(records, proc.root());
    SocketOwner owner = c.asked;
    EXPECT_EQ(owners.Complete(owner, {}), c.taken);
    EXPECT_EQ(owners.taken(), c.taken ? 1u : 0u);
    if (!c.taken) {
      EXPECT_EQ(owner.pid, 0);
      EXPECT_FALSE(owner.processRead);
      EXPECT_EQ(owner.executable, "");
      continue;
    }
    EXPECT_EQ(owner.pid, 42);
    EXPECT_EQ(owner.executable, "/usr/bin/curl");
    EXPECT_TRUE(owner.processRead);
    EXPECT_EQ(owner.processUid, 1000u);
    EXPECT_EQ(owner.fd, -1);  // not looked for
    EXPECT_EQ(owner.uid, 1000u);
    EXPECT_EQ(owner.inode, 555u);
  }
}

// A connecting process stays held for its next connections, and a held one
// that ended never answers for the process that takes its pid: that one is
// named only by a note of its own start.
TEST(ConnectOwnersTest, AHeldConnectorThatEndedNeverNamesTheNextHolderOfItsPid) {
  FakeProc proc;
  proc.Process(42, "/usr/bin/curl", {"socket:[555]"}, 1000);
  proc.StartedAt(42, 9000);
  auto records = std::make_shared<TableRecords>();
  records->notes[77] = ConnectRecord{42, 1000, 9000};
  records->notes[78] = ConnectRecord{42, 1000, 9000};
  ConnectOwners owners(records, proc.root());

  SocketOwner first = DiagAnswer(77);
  ASSERT_TRUE(owners.Complete(first, {}));
  SocketOwner second = DiagAnswer(78, 1000, 556);
  ASSERT_TRUE(owners.Complete(second, {}));
  EXPECT_EQ(second.executable, "/usr/bin/curl");

  // curl ends; another program takes pid 42.
  proc.End(42);
  proc.Process(42, "/usr/bin/other", {"socket:[557]"}, 1000);
  proc.StartedAt(42, 9500);
  // A late note of the ended curl: its held folder reads nothing now, and
  // the pid's new holder started later than the note says.
  records->notes[79] = ConnectRecord{42, 1000, 9000};
  SocketOwner late = DiagAnswer(79, 1000, 557);
  EXPECT_FALSE(owners.Complete(late, {}));
  EXPECT_EQ(late.pid, 0);
  // The new process's own connect names it.
  records->notes[80] = ConnectRecord{42, 1000, 9500};
  SocketOwner own = DiagAnswer(80, 1000, 557);
  ASSERT_TRUE(owners.Complete(own, {}));
  EXPECT_EQ(own.executable, "/usr/bin/other");
  EXPECT_EQ(owners.taken(), 3u);
}

}  // namespace
}  // namespace platform::netfilter

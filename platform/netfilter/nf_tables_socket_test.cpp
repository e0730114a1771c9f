// Transactions on the nf_tables socket in a private network namespace: a
// batch takes effect whole or not at all, and the kernel's complaint comes
// back. Needs root; skipped with the reason otherwise.
#include "platform/netfilter/nf_tables_socket.h"

#include <gtest/gtest.h>
// Before the kernel headers, which then leave its definitions alone.
#include <netinet/in.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netlink.h>

#include "platform/netfilter/redirect_batch.h"
#include "platform/netfilter/testing/netns_testing.h"

namespace platform::netfilter {
namespace {

TEST(NfTablesSocketTest, FailedBatchChangesNothingAndSaysWhy) {
  const std::string& why_not = testing::EnterPrivateNetwork();
  if (!why_not.empty()) GTEST_SKIP() << why_not;
  std::string error;
  auto socket = NfTablesSocket::Open(&error);
  ASSERT_NE(socket, nullptr) << error;

  // A table made, then a delete of one that is not there: the whole batch
  // is refused, so the first table never appears.
  NfTablesMessages batch;
  batch.BeginBatch();
  batch.Begin(NFT_MSG_NEWTABLE, NFPROTO_INET, NLM_F_CREATE | NLM_F_ACK);
  batch.PutString(NFTA_TABLE_NAME, "made");
  batch.Begin(NFT_MSG_DELTABLE, NFPROTO_INET, NLM_F_ACK);
  batch.PutString(NFTA_TABLE_NAME, "missing");
  batch.EndBatch();
  EXPECT_FALSE(socket->Commit(batch, &error));
  EXPECT_EQ(error, "No such file or directory");
  EXPECT_FALSE(socket->HasTable("made"));

  // The socket stays usable, and an answer of an earlier request never
  // counts for a later one.
  ASSERT_TRUE(socket->Commit(BuildNatCompanionBatch("made"), &error)) << error;
  EXPECT_TRUE(socket->HasTable("made_nat"));
  EXPECT_FALSE(socket->HasTable("made"));
  ASSERT_TRUE(socket->Commit(BuildRemoveBatch("made_nat"), &error)) << error;
  EXPECT_FALSE(socket->HasTable("made_nat"));
}

}  // namespace
}  // namespace platform::netfilter

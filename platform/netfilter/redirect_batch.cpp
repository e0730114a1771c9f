#include "platform/netfilter/redirect_batch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_conntrack_common.h>
#include <linux/netfilter/nf_nat.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netlink.h>

#include <cstdint>
#include <set>
#include <string_view>

namespace platform::netfilter {
namespace {

constexpr std::uint16_t kCreate = NLM_F_CREATE | NLM_F_ACK;
// The kernel numbers an anonymous set's name itself; a rule in the same
// transaction finds its set by the id the transaction gives it. Such a set
// serves one rule only.
constexpr std::string_view kAnonymousSet = "__set%d";
// nft's datatype number for uids, which it keeps with the set so that its
// listing shows uids.
constexpr std::uint32_t kUidDatatype = 24;
// What nft stores with such a set for its own listing: the key is in host
// byte order and is typed as "meta skuid".
constexpr std::uint8_t kUidSetUserData[] = {0x00, 0x04, 0x01, 0x00, 0x00, 0x00, 0x03, 0x0e, 0x00, 0x04, 0x09,
                                            0x00, 0x00, 0x00, 0x01, 0x06, 0x00, 0x04, 0x0a, 0x00, 0x00, 0x00};

void AddTable(NfTablesMessages& m, const std::string& name, std::uint32_t flags) {
  m.Begin(NFT_MSG_NEWTABLE, NFPROTO_INET, kCreate);
  m.PutString(NFTA_TABLE_NAME, name);
  m.PutU32(NFTA_TABLE_FLAGS, flags);
}

void DeleteTable(NfTablesMessages& m, const std::string& name) {
  m.Begin(NFT_MSG_DELTABLE, NFPROTO_INET, NLM_F_ACK);
  m.PutString(NFTA_TABLE_NAME, name);
}

// Declaring the table before deleting it makes the delete succeed whether or
// not one is there; both run in the transaction that adds the new table, so
// there is never a moment without rules or with two sets of them.
void ReplaceTable(NfTablesMessages& m, const std::string& name, std::uint32_t flagsThere,
                  std::uint32_t flagsNew) {
  AddTable(m, name, flagsThere);
  DeleteTable(m, name);
  AddTable(m, name, flagsNew);
}

void AddNatChain(NfTablesMessages& m, const std::string& table, const char* chain, std::uint32_t hook,
                 std::int32_t priority) {
  m.Begin(NFT_MSG_NEWCHAIN, NFPROTO_INET, kCreate);
  m.PutString(NFTA_CHAIN_TABLE, table);
  m.PutString(NFTA_CHAIN_NAME, chain);
  m.PutString(NFTA_CHAIN_TYPE, "nat");
  m.PutU32(NFTA_CHAIN_POLICY, NF_ACCEPT);
  const std::size_t hookNest = m.BeginNest(NFTA_CHAIN_HOOK);
  m.PutU32(NFTA_HOOK_HOOKNUM, hook);
  m.PutU32(NFTA_HOOK_PRIORITY, static_cast<std::uint32_t>(priority));
  m.EndNest(hookNest);
}

// One rule's expressions, in order. Values compared with registers are in
// the packet's byte order (network for headers, host for meta keys).
class Rule {
 public:
  Rule(NfTablesMessages& m, const std::string& table, const char* chain) : m_messages(m) {
    m.Begin(NFT_MSG_NEWRULE, NFPROTO_INET, NLM_F_CREATE | NLM_F_APPEND | NLM_F_ACK);
    m.PutString(NFTA_RULE_TABLE, table);
    m.PutString(NFTA_RULE_CHAIN, chain);
    m_list = m.BeginNest(NFTA_RULE_EXPRESSIONS);
  }
  ~Rule() { m_messages.EndNest(m_list); }

  Rule& Meta(std::uint32_t key) {
    Expression("meta");
    m_messages.PutU32(NFTA_META_KEY, key);
    m_messages.PutU32(NFTA_META_DREG, NFT_REG_1);
    return Done();
  }
  Rule& Ct(std::uint32_t key) {
    Expression("ct");
    m_messages.PutU32(NFTA_CT_KEY, key);
    m_messages.PutU32(NFTA_CT_DREG, NFT_REG_1);
    return Done();
  }
  Rule& Payload(std::uint32_t base, std::uint32_t offset, std::uint32_t length) {
    Expression("payload");
    m_messages.PutU32(NFTA_PAYLOAD_DREG, NFT_REG_1);
    m_messages.PutU32(NFTA_PAYLOAD_BASE, base);
    m_messages.PutU32(NFTA_PAYLOAD_OFFSET, offset);
    m_messages.PutU32(NFTA_PAYLOAD_LEN, length);
    return Done();
  }
  Rule& Cmp(std::uint32_t op, const void* value, std::size_t size) {
    Expression("cmp");
    m_messages.PutU32(NFTA_CMP_SREG, NFT_REG_1);
    m_messages.PutU32(NFTA_CMP_OP, op);
    Data(NFTA_CMP_DATA, value, size);
    return Done();
  }
  Rule& CmpByte(std::uint32_t op, std::uint8_t value) { return Cmp(op, &value, 1); }
  Rule& CmpU32(std::uint32_t op, std::uint32_t value) { return Cmp(op, &value, sizeof value); }
  Rule& CmpPort(std::uint16_t port) {
    const std::uint16_t wire = htons(port);
    return Cmp(NFT_CMP_EQ, &wire, sizeof wire);
  }
  Rule& ToNetworkOrder32() {
    Expression("byteorder");
    m_messages.PutU32(NFTA_BYTEORDER_SREG, NFT_REG_1);
    m_messages.PutU32(NFTA_BYTEORDER_DREG, NFT_REG_1);
    m_messages.PutU32(NFTA_BYTEORDER_OP, NFT_BYTEORDER_HTON);
    m_messages.PutU32(NFTA_BYTEORDER_LEN, 4);
    m_messages.PutU32(NFTA_BYTEORDER_SIZE, 4);
    return Done();
  }
  Rule& BitwiseAnd32(std::uint32_t mask) {
    const std::uint32_t none = 0;
    Expression("bitwise");
    m_messages.PutU32(NFTA_BITWISE_SREG, NFT_REG_1);
    m_messages.PutU32(NFTA_BITWISE_DREG, NFT_REG_1);
    m_messages.PutU32(NFTA_BITWISE_LEN, 4);
    Data(NFTA_BITWISE_MASK, &mask, sizeof mask);
    Data(NFTA_BITWISE_XOR, &none, sizeof none);
    return Done();
  }
  Rule& LookupAnonymousSet(std::uint32_t setId) {
    Expression("lookup");
    m_messages.PutU32(NFTA_LOOKUP_SREG, NFT_REG_1);
    m_messages.PutString(NFTA_LOOKUP_SET, kAnonymousSet);
    m_messages.PutU32(NFTA_LOOKUP_SET_ID, setId);
    return Done();
  }
  Rule& Return() {
    Expression("immediate");
    m_messages.PutU32(NFTA_IMMEDIATE_DREG, NFT_REG_VERDICT);
    const std::size_t data = m_messages.BeginNest(NFTA_IMMEDIATE_DATA);
    const std::size_t verdict = m_messages.BeginNest(NFTA_DATA_VERDICT);
    m_messages.PutU32(NFTA_VERDICT_CODE, static_cast<std::uint32_t>(NFT_RETURN));
    m_messages.EndNest(verdict);
    m_messages.EndNest(data);
    return Done();
  }
  Rule& RedirectTo(std::uint16_t port) {
    const std::uint16_t wire = htons(port);
    Expression("immediate");
    m_messages.PutU32(NFTA_IMMEDIATE_DREG, NFT_REG_1);
    Data(NFTA_IMMEDIATE_DATA, &wire, sizeof wire);
    Done();
    Expression("redir");
    m_messages.PutU32(NFTA_REDIR_REG_PROTO_MIN, NFT_REG_1);
    m_messages.PutU32(NFTA_REDIR_FLAGS, NF_NAT_RANGE_PROTO_SPECIFIED);
    return Done();
  }

 private:
  void Expression(const char* name) {
    m_element = m_messages.BeginNest(NFTA_LIST_ELEM);
    m_messages.PutString(NFTA_EXPR_NAME, name);
    m_data = m_messages.BeginNest(NFTA_EXPR_DATA);
  }
  Rule& Done() {
    m_messages.EndNest(m_data);
    m_messages.EndNest(m_element);
    return *this;
  }
  void Data(std::uint16_t type, const void* value, std::size_t size) {
    const std::size_t nest = m_messages.BeginNest(type);
    m_messages.PutBytes(NFTA_DATA_VALUE, value, size);
    m_messages.EndNest(nest);
  }

  NfTablesMessages& m_messages;
  std::size_t m_list = 0;
  std::size_t m_element = 0;
  std::size_t m_data = 0;
};

void AddUidSet(NfTablesMessages& m, const std::string& table, const std::set<std::uint32_t>& uids,
               std::uint32_t setId) {
  m.Begin(NFT_MSG_NEWSET, NFPROTO_INET, kCreate);
  m.PutString(NFTA_SET_TABLE, table);
  m.PutString(NFTA_SET_NAME, kAnonymousSet);
  m.PutU32(NFTA_SET_FLAGS, NFT_SET_ANONYMOUS | NFT_SET_CONSTANT);
  m.PutU32(NFTA_SET_KEY_TYPE, kUidDatatype);
  m.PutU32(NFTA_SET_KEY_LEN, sizeof(std::uint32_t));
  m.PutU32(NFTA_SET_ID, setId);
  const std::size_t description = m.BeginNest(NFTA_SET_DESC);
  m.PutU32(NFTA_SET_DESC_SIZE, static_cast<std::uint32_t>(uids.size()));
  m.EndNest(description);
  m.PutBytes(NFTA_SET_USERDATA, kUidSetUserData, sizeof kUidSetUserData);

  m.Begin(NFT_MSG_NEWSETELEM, NFPROTO_INET, kCreate);
  m.PutString(NFTA_SET_ELEM_LIST_TABLE, table);
  m.PutString(NFTA_SET_ELEM_LIST_SET, kAnonymousSet);
  m.PutU32(NFTA_SET_ELEM_LIST_SET_ID, setId);
  const std::size_t list = m.BeginNest(NFTA_SET_ELEM_LIST_ELEMENTS);
  for (std::uint32_t uid : uids) {
    const std::size_t element = m.BeginNest(NFTA_LIST_ELEM);
    const std::size_t key = m.BeginNest(NFTA_SET_ELEM_KEY);
    m.PutBytes(NFTA_DATA_VALUE, &uid, sizeof uid);  // a meta key: host order
    m.EndNest(key);
    m.EndNest(element);
  }
  m.EndNest(list);
}

// "meta skuid <users> meta nfproto <family> meta l4proto tcp redirect to :<port>"
void AddRedirectRule(NfTablesMessages& m, const RedirectRules& rules, std::uint8_t family, std::uint32_t setId) {
  const std::set<std::uint32_t> uids(rules.uids.begin(), rules.uids.end());
  // nft compares a set of one uid directly.
  if (uids.size() > 1) AddUidSet(m, rules.table_name, uids, setId);
  Rule rule(m, rules.table_name, "output");
  rule.Meta(NFT_META_SKUID);
  if (uids.empty()) {
    // A range compares in network order, where numeric order is byte order.
    rule.ToNetworkOrder32()
        .CmpU32(NFT_CMP_GTE, htonl(rules.ordinary_users.min))
        .CmpU32(NFT_CMP_LTE, htonl(rules.ordinary_users.max));
  } else if (uids.size() == 1) {
    rule.CmpU32(NFT_CMP_EQ, *uids.begin());
  } else {
    rule.LookupAnonymousSet(setId);
  }
  rule.Meta(NFT_META_NFPROTO).CmpByte(NFT_CMP_EQ, family);
  rule.Meta(NFT_META_L4PROTO).CmpByte(NFT_CMP_EQ, IPPROTO_TCP);
  rule.RedirectTo(rules.relay_port);
}

}  // namespace

NfTablesMessages BuildRedirectBatch(const RedirectRules& rules, bool owned, bool replacing_owned) {
  const std::string& table = rules.table_name;
  NfTablesMessages m;
  m.BeginBatch();
  ReplaceTable(m, table, replacing_owned ? NFT_TABLE_F_OWNER : 0, owned ? NFT_TABLE_F_OWNER : 0);
  AddNatChain(m, table, "output", NF_INET_LOCAL_OUT, -100);
  {
    const std::uint32_t mark = rules.bypass_mark;  // host order, like every meta key
    Rule(m, table, "output").Meta(NFT_META_MARK).CmpU32(NFT_CMP_EQ, mark).Return();
  }
  Rule(m, table, "output").Meta(NFT_META_L4PROTO).CmpByte(NFT_CMP_NEQ, IPPROTO_TCP).Return();
  // "ip daddr 127.0.0.0/8 return": the network's first byte, as nft
  // writes a prefix that ends on a byte.
  {
    const std::uint8_t loopbackNet = 127;
    Rule(m, table, "output")
        .Meta(NFT_META_NFPROTO).CmpByte(NFT_CMP_EQ, NFPROTO_IPV4)
        .Payload(NFT_PAYLOAD_NETWORK_HEADER, 16, 1).CmpByte(NFT_CMP_EQ, loopbackNet)
        .Return();
  }
  // "ip6 daddr ::1 return"
  {
    std::uint8_t loopback6[16] = {};
    loopback6[15] = 1;
    Rule(m, table, "output")
        .Meta(NFT_META_NFPROTO).CmpByte(NFT_CMP_EQ, NFPROTO_IPV6)
        .Payload(NFT_PAYLOAD_NETWORK_HEADER, 24, 16).Cmp(NFT_CMP_EQ, loopback6, sizeof loopback6)
        .Return();
  }
  AddRedirectRule(m, rules, NFPROTO_IPV4, 1);
  if (rules.redirect_ipv6) AddRedirectRule(m, rules, NFPROTO_IPV6, 2);
  m.EndBatch();
  return m;
}

NfTablesMessages BuildNatCompanionBatch(const std::string& table_name) {
  const std::string table = table_name + "_nat";
  NfTablesMessages m;
  m.BeginBatch();
  ReplaceTable(m, table, 0, 0);
  AddNatChain(m, table, "keep", NF_INET_LOCAL_IN, 100);
  // "ct state invalid return": the ct match holds connection tracking in
  // place and the nat chain the address translation; the rule never changes
  // a verdict.
  Rule(m, table, "keep").Ct(NFT_CT_STATE).BitwiseAnd32(NF_CT_STATE_INVALID_BIT).CmpU32(NFT_CMP_NEQ, 0).Return();
  m.EndBatch();
  return m;
}

NfTablesMessages BuildRemoveBatch(const std::string& table_name, bool owned) {
  NfTablesMessages m;
  m.BeginBatch();
  if (!owned) AddTable(m, table_name, 0);
  DeleteTable(m, table_name);
  m.EndBatch();
  return m;
}

}  // namespace platform::netfilter

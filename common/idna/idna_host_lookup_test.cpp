#include "common/idna/idna_host_lookup.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/idna/idna.h"

using namespace common::idna;

namespace {

// A resolver that knows a fixed set of names and one address, and records the
// names it was asked about.
class FakeLookup : public CIdnaHostLookup {
 public:
  void AddHost(const std::string& name) { m_known.emplace(name, nullptr); }
  void SetAddrName(const char* name) { addr_name_ = name; }

  std::vector<std::string> asked;

 protected:
  HostEntry* LookUpName(const char* name) override {
    asked.emplace_back(name);
    if (m_known.count(name) == 0) return nullptr;
    Fill(name);
    return &m_entry;
  }
  HostEntry* LookUpAddr(const char*, int length, int) override {
    if (length != 4) return nullptr;
    Fill(addr_name_);
    return &m_entry;
  }

 private:
  void Fill(const char* name) {
    m_name = name ? name : "";
    m_aliases = {m_alias.data(), nullptr};
    m_addresses = {m_address, nullptr};
    m_entry = HostEntry{name ? m_name.data() : nullptr, m_aliases.data(), 2, 4, m_addresses.data()};
  }

  std::map<std::string, std::nullptr_t> m_known;
  const char* addr_name_ = nullptr;
  std::string m_name;
  std::string m_alias = "old-alias";
  char m_address[4] = {10, 0, 0, 1};
  std::vector<char*> m_aliases;
  std::vector<char*> m_addresses;
  HostEntry m_entry{};
};

std::vector<std::string> Aliases(const HostEntry* entry) {
  std::vector<std::string> out;
  for (char** p = entry->h_aliases; *p != nullptr; ++p) out.emplace_back(*p);
  return out;
}

}  // namespace

TEST(IdnaHostLookup, ByNameTriesTheAceFormWhenTheNameIsUnknown) {
  FakeLookup lookup;
  lookup.AddHost("plain.example");
  lookup.AddHost("xn--bcher-kva.example");

  HostEntry* plain = lookup.GetHostByName("plain.example");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(Aliases(plain), std::vector<std::string>{"old-alias"});

  HostEntry* idn = lookup.GetHostByName("b\xFC" "cher.example");
  ASSERT_NE(idn, nullptr);
  EXPECT_EQ(Aliases(idn), (std::vector<std::string>{"xn--bcher-kva.example", "old-alias"}));
  EXPECT_EQ(lookup.asked, (std::vector<std::string>{"plain.example", "b\xFC" "cher.example",
                                                    "xn--bcher-kva.example"}));

  EXPECT_EQ(lookup.GetHostByName("unknown.example"), nullptr);
  EXPECT_EQ(lookup.GetHostByName(nullptr), nullptr);
}

TEST(IdnaHostLookup, ByNameGivesUpWhenTheAceFormDoesNotFit) {
  FakeLookup lookup;
  // Two labels of 255 umlauts take 511 bytes but twice 261 as ACE.
  const std::string name = std::string(255, '\xFC') + "." + std::string(255, '\xFC');
  EXPECT_EQ(lookup.GetHostByName(name.c_str()), nullptr);
  EXPECT_EQ(lookup.asked.size(), 1u);
}

TEST(IdnaHostLookup, ByAddrGivesTheDecodedNameAndKeepsTheAceAsAlias) {
  FakeLookup lookup;
  const char addr[4] = {10, 0, 0, 1};

  lookup.SetAddrName("www.xn--mnchen-3ya.example");
  HostEntry* entry = lookup.GetHostByAddr(addr, 4, 2);
  ASSERT_NE(entry, nullptr);
  EXPECT_STREQ(entry->h_name, "www.m\xFCnchen.example");
  EXPECT_EQ(Aliases(entry), (std::vector<std::string>{"www.xn--mnchen-3ya.example", "old-alias"}));

  lookup.SetAddrName("xn--a-!.example");  // does not decode: the entry stands as it came
  entry = lookup.GetHostByAddr(addr, 4, 2);
  ASSERT_NE(entry, nullptr);
  EXPECT_STREQ(entry->h_name, "xn--a-!.example");
  EXPECT_EQ(Aliases(entry), std::vector<std::string>{"old-alias"});

  lookup.SetAddrName(nullptr);
  EXPECT_EQ(lookup.GetHostByAddr(addr, 4, 2), nullptr);
  EXPECT_EQ(lookup.GetHostByAddr(addr, 16, 23), nullptr);
}

TEST(IdnaHostLookup, DecodeHostNameReportsTheModuleError) {
  CIdnaHostLookup lookup;
  int error = -1;
  EXPECT_STREQ(lookup.DecodeHostName("xn--mnchen-3ya.de", &error), "m\xFCnchen.de");
  EXPECT_EQ(lookup.DecodeHostName("ok.xn--a-!", &error), nullptr);
  EXPECT_EQ(error, kIdnaBadPunycodeInput);

  const std::string long_name(600, 'a');
  const char* cut = lookup.DecodeHostName(long_name.c_str());
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(std::string(cut), std::string(255, 'a'));  // cut at 511 bytes, then to one label
}

#include "core/service/connection/connection_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace core::service {
namespace {

CFilter* SomeFilter() {
  static int placeholder;
  return reinterpret_cast<CFilter*>(&placeholder);
}

TEST(ConnectionRecord, NamesOfTypesAndActions) {
  struct TypeCase {
    std::int32_t type;
    const wchar_t* name;
  };
  for (const TypeCase& c : std::vector<TypeCase>{{0, L"CR_SocketNotKnown"},
                                                 {1, L"CR_WebRequest"},
                                                 {4, L"CR_ProtocolNotLoggedIn"},
                                                 {7, L"CR_HttpPOST"},
                                                 {CR_MailProxyRedirect, L"CR_Unknown"},
                                                 {CR_NotClassified, L"CR_Unknown"},
                                                 {-1, L"CR_Unknown"},
                                                 {1000, L"CR_Unknown"}}) {
    EXPECT_STREQ(ConnectionRecordTypeName(c.type), c.name) << c.type;
  }
  struct ActionCase {
    std::int32_t action;
    const wchar_t* name;
  };
  for (const ActionCase& c : std::vector<ActionCase>{{1000, L"NetAction_None"},
                                                     {999, L"NetAction_Allow"},
                                                     {998, L"NetAction_BlockAndReset"},
                                                     {997, L"NetAction_Redirect"},
                                                     {996, L"NetAction_Absorb"},
                                                     {995, L"NetAction_Error"},
                                                     {994, L""},
                                                     {993, L""},
                                                     {992, L""},
                                                     {0, L""}}) {
    EXPECT_STREQ(NetActionName(c.action), c.name) << c.action;
  }
}

TEST(ConnectionRecord, DumpOfANewRecord) {
  ConnectionRecordPtr record = CreateConnectionRecord(0, L"", L"", 0, L"", 0, false, SomeFilter());
  EXPECT_EQ(record->Dump(),
            L"Connection Record Dump: id=0,sid=unassigned,address=unassigned,port=0,url=unassigned,"
            L"site=unassigned,app=unassigned,type=CR_Unknown,action=NetAction_None,item=unassigned,"
            L"reason=unassigned,redirect addr=unassigned,redirect url=unassigned,redirect port=0,"
            L"post-length=0,isSSL=no,monitored=no,filter=OK,");
  CConnectionRecord bare;
  EXPECT_EQ(bare.m_action.load(), NetAction_None);
  EXPECT_EQ(bare.m_type.load(), CR_NotClassified);
  EXPECT_NE(bare.Dump().find(L"filter=NULL,"), std::wstring::npos);
}

TEST(ConnectionRecord, DumpOfAFilledRecord) {
  ConnectionRecordPtr record = CreateConnectionRecord(0xFFFFFFFFFFFFFFFFull, L"S-1-22-1-1000", L"10.0.0.7", 443,
                                                      L"/usr/bin/firefox", 4242, true, nullptr);
  record->SetUrl("https://example.com/a");
  record->SetSite("example.com");
  record->SetMonitoredAction(NetAction_Terminate, CR_PacketFilter, "IRC", std::string("rule\0", 5));
  record->SetPostData(std::make_unique<CStreamBuffer>(std::string("a=1")));
  record->m_postLength = 10;
  EXPECT_EQ(record->Dump(),
            L"Connection Record Dump: id=-1,sid=S-1-22-1-1000,address=10.0.0.7,port=443,"
            L"url=https://example.com/a,site=example.com,app=/usr/bin/firefox,type=CR_PacketFilter,"
            L"action=unassigned,item=IRC,reason=rule,redirect addr=unassigned,redirect url=unassigned,"
            L"redirect port=0,post=a=1,post-length=10,isSSL=yes,monitored=yes,filter=NULL,");
}

TEST(ConnectionRecord, VerdictsAndTheirPayload) {
  CConnectionRecord record;
  // The replacement answer is kept byte for byte: no padding, no cut at NUL.
  const std::string answer("HTTP/1.1 302 Found\r\nLocation: http://d/\r\n\r\n\0tail", 48);
  record.SetRedirectStream(NetAction_Redirect, CR_WebRequest, answer, 80, "denied");
  EXPECT_EQ(record.RedirectStream(), answer);
  EXPECT_EQ(record.m_action.load(), NetAction_Redirect);
  EXPECT_EQ(record.m_type.load(), CR_WebRequest);
  EXPECT_EQ(record.m_redirectPort.load(), 80);
  EXPECT_EQ(record.Reason(), "denied");
  EXPECT_FALSE(record.m_monitored.load());

  record.m_address = L"1.2.3.4";
  record.m_port = 110;
  record.SetConnectionRedirect(CR_MailProxyRedirect, L"127.0.0.1", 5100, "mail");
  EXPECT_EQ(record.m_action.load(), NetAction_Redirect);
  EXPECT_EQ(record.TypeName(), L"CR_Unknown");
  EXPECT_EQ(record.DescribeRedirect(), L"Original Address=1.2.3.4:110, Redirect Address=127.0.0.1:5100");
}

// The connection's site is the first request's host (or the name a TLS
// hello asked for); later requests change only the URL.
TEST(ConnectionRecord, SiteIsTheFirstRequestsHost) {
  CConnectionRecord record;
  record.SetRequestUrl("http://first.test/a");
  EXPECT_EQ(record.Url(), "http://first.test/a");
  EXPECT_EQ(record.Site(), "first.test");
  record.SetRequestUrl("http://second.test/b");
  EXPECT_EQ(record.Url(), "http://second.test/b");
  EXPECT_EQ(record.Site(), "first.test");

  CConnectionRecord hello;
  hello.SetSite("named.test");
  hello.SetRequestUrl("http://other.test/");
  EXPECT_EQ(hello.Site(), "named.test");
}

TEST(ConnectionRecord, PostBodyCollectedOverChunks) {
  CConnectionRecord record;
  EXPECT_FALSE(record.HasPostData());
  EXPECT_FALSE(record.AppendPostData(reinterpret_cast<const std::uint8_t*>("x"), 1));  // no body yet
  record.SetPostData(std::make_unique<CStreamBuffer>(std::string("name=")));
  EXPECT_TRUE(record.HasPostData());
  EXPECT_TRUE(record.AppendPostData(reinterpret_cast<const std::uint8_t*>("joe"), 3));
  EXPECT_EQ(record.PostDataLength(), 8u);
  EXPECT_NE(record.Dump().find(L"post=name=joe,"), std::wstring::npos);
  std::unique_ptr<CStreamBuffer> body = record.TakePostData();
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->GetText(), "name=joe");
  EXPECT_FALSE(record.HasPostData());
  EXPECT_EQ(record.Dump().find(L"post="), std::wstring::npos);
}

}  // namespace
}  // namespace core::service

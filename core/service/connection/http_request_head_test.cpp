#include "core/service/connection/http_request_head.h"

#include <gtest/gtest.h>

#include <string>

namespace core::service {
namespace {

using Status = RequestHeadStatus;

// Each head as a server reads it: what the filter reads the same way, and
// what it refuses because a server may read it otherwise.
TEST(ParseRequestHeadTest, ReadsHeadsAsServersDoAndRefusesTheRest) {
  struct Case {
    const char* what;
    std::string head;
    Status status;
  } const cases[] = {
      {"a usual GET", "GET /a HTTP/1.1\r\nHost: a.test\r\n\r\n", Status::Ok},
      {"empty lines before it", "\r\n\r\n\nGET /a HTTP/1.1\r\nHost: a.test\r\n\r\n", Status::Ok},
      {"bare LF line ends", "GET /a HTTP/1.1\nHost: a.test\n\n", Status::Ok},
      {"HTTP/1.0 without Host", "GET /a HTTP/1.0\r\n\r\n", Status::Ok},
      {"any method", "PROPFIND /a HTTP/1.1\r\nHost: a.test\r\n\r\n", Status::Ok},
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: a.test\r\n\r\n", Status::Ok},
      {"CONNECT host:port", "CONNECT a.test:443 HTTP/1.1\r\nHost: a.test:443\r\n\r\n", Status::Ok},
      {"CONNECT [v6]:port", "CONNECT [::1]:443 HTTP/1.1\r\n\r\n", Status::Ok},
      {"absolute form", "GET HTTP://A.Test/x HTTP/1.1\r\nHost: other.test\r\n\r\n", Status::Ok},
      {"websocket upgrade", "GET /ws HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
       Status::Ok},
      {"not complete", "GET /a HTTP/1.1\r\nHost: a.test\r\n", Status::Incomplete},
      {"another protocol", "EHLO mail.test\r\n", Status::NotARequest},
      {"binary", std::string("\x00\x01\x02\n", 4), Status::NotARequest},
      // Refused.
      {"two blanks after the method", "GET  /a HTTP/1.1\r\nHost: a.test\r\n\r\n", Status::Refused},
      {"a tab for a blank", "GET\t/a HTTP/1.1\r\nHost: a.test\r\n\r\n", Status::Refused},
      {"a vertical tab for a blank", "GET\x0b/a\x0bHTTP/1.1\r\n\r\n", Status::Refused},
      {"a blank before the method", " GET /a HTTP/1.1\r\n\r\n", Status::Refused},
      {"two blanks before the version", "GET /a  HTTP/1.1\r\n\r\n", Status::Refused},
      {"HTTP/0.9", "GET /a\r\n\r\n", Status::Refused},
      {"HTTP/2's preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", Status::Refused},
      {"a version in lower case", "GET /a http/1.1\r\n\r\n", Status::Refused},
      {"a lone CR", "GET /a HTTP/1.1\rHost: a.test\r\n\r\n", Status::Refused},
      {"a folded header", "GET /a HTTP/1.1\r\nHost: a.test\r\n X-More: 1\r\n\r\n", Status::Refused},
      {"a folded Host", "GET /a HTTP/1.1\r\nHost:\r\n blocked.test\r\n\r\n", Status::Refused},
      {"a blank before a colon", "GET /a HTTP/1.1\r\nHost : blocked.test\r\n\r\n", Status::Refused},
      {"a line without a colon", "GET /a HTTP/1.1\r\nHost a.test\r\n\r\n", Status::Refused},
      {"two Hosts", "GET /a HTTP/1.1\r\nHost: ok.test\r\nHost: blocked.test\r\n\r\n", Status::Refused},
      {"a Host with user information", "GET /a HTTP/1.1\r\nHost: ok.test@blocked.test\r\n\r\n", Status::Refused},
      {"a Host with a path", "GET /a HTTP/1.1\r\nHost: blocked.test/x\r\n\r\n", Status::Refused},
      {"Content-Length with Transfer-Encoding",
       "POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n", Status::Refused},
      {"a coding other than chunked", "POST /a HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       Status::Refused},
      {"chunked in HTTP/1.0", "POST /a HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", Status::Refused},
      {"two different lengths", "POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       Status::Refused},
      {"a length that is no number", "POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: +4\r\n\r\n", Status::Refused},
      {"an upgrade to h2c", "GET / HTTP/1.1\r\nHost: a\r\nUpgrade: h2c\r\n\r\n", Status::Refused},
      {"an absolute target of another scheme", "GET ftp://blocked.test/ HTTP/1.1\r\n\r\n", Status::Refused},
      {"user information in an absolute target", "GET http://ok.test@blocked.test/ HTTP/1.1\r\n\r\n",
       Status::Refused},
      {"an authority form for GET", "GET blocked.test:80 HTTP/1.1\r\n\r\n", Status::Refused},
      {"CONNECT without a port", "CONNECT blocked.test HTTP/1.1\r\n\r\n", Status::Refused},
      {"CONNECT to a path", "CONNECT /x HTTP/1.1\r\n\r\n", Status::Refused},
      {"\"*\" for GET", "GET * HTTP/1.1\r\n\r\n", Status::Refused},
      {"a NUL in a value", std::string("GET /a HTTP/1.1\r\nX: a\0b\r\n\r\n", 26), Status::Refused},
  };
  for (const Case& c : cases) {
    RequestHead head;
    std::size_t end = 0;
    EXPECT_EQ(ParseRequestHead(c.head, head, end), c.status) << c.what;
    if (c.status == Status::Ok) {
      EXPECT_EQ(end, c.head.size()) << c.what;
    }
  }
}

TEST(ParseRequestHeadTest, GivesTheTargetFormHostAndFraming) {
  RequestHead head;
  std::size_t end = 0;
  ASSERT_EQ(ParseRequestHead("GET hTTp://Blocked.Test:8080/x?y HTTP/1.1\r\nHost: ok.test\r\n\r\n", head, end),
            Status::Ok);
  EXPECT_EQ(head.form, RequestTargetForm::Absolute);
  EXPECT_EQ(head.targetScheme, "hTTp");
  EXPECT_EQ(head.targetAuthority, "Blocked.Test:8080");
  EXPECT_EQ(head.targetPath, "/x?y");
  EXPECT_EQ(head.host, "ok.test");

  ASSERT_EQ(ParseRequestHead("POST /f HTTP/1.1\r\nhost:  a.test \r\ntransfer-encoding: Chunked\r\n\r\nxx", head, end),
            Status::Ok);
  EXPECT_EQ(head.host, "a.test");
  EXPECT_TRUE(head.chunked);
  EXPECT_EQ(end, 64u);

  ASSERT_EQ(ParseRequestHead("PUT /f HTTP/1.0\r\nContent-Length: 12\r\nContent-Length: 12\r\n\r\n", head, end),
            Status::Ok);
  EXPECT_TRUE(head.hasLength);
  EXPECT_EQ(head.length, 12u);
  EXPECT_EQ(head.minorVersion, 0);
  EXPECT_TRUE(head.host.empty());
}

TEST(ClassifyRequestLineTest, TellsRequestsFromOtherProtocols) {
  struct Case {
    std::string line;
    Status status;
  } const cases[] = {
      {"GET / HTTP/1.1\r\n", Status::Ok},
      {"USER anonymous\r\n", Status::NotARequest},
      {"SSH-2.0-OpenSSH_9.2\r\n", Status::NotARequest},
      {"a001 LOGIN x y\r\n", Status::NotARequest},
      {"GETTER x\r\n", Status::NotARequest},
      {"GET /blocked.html\r\n", Status::Refused},
      {"GET\xA0/blocked.html\xA0HTTP/1.1\r\n", Status::Refused},
      {"\x1cGET /x HTTP/1.1\n", Status::Refused},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyRequestLine(c.line), c.status) << c.line;
}

TEST(ParseRequestHeadTest, NeverReadsOutsideCutInput) {
  const std::string head = "\r\nPOST http://a.test:81/x HTTP/1.1\r\nHost: [::1]:8\r\nContent-Length: 3\r\n\r\nabc";
  for (std::size_t n = 0; n <= head.size(); ++n) {
    RequestHead parsed;
    std::size_t end = 0;
    (void)ParseRequestHead(head.substr(0, n), parsed, end);
  }
}

}  // namespace
}  // namespace core::service

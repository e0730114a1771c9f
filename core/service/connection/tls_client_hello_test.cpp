#include "core/service/connection/tls_client_hello.h"

#include <gtest/gtest.h>

#include <string>

#include "core/service/connection/testing/tls_hello_bytes.h"

namespace core::service {
namespace {

using namespace testing;

TEST(TlsClientHelloTest, ReadsTheNameTheProgramAskedFor) {
  const std::string twoRecords = InRecords(ClientHelloMessage(ServerNameExtension({"split.test"})), 40);
  struct Case {
    const char* what;
    std::string bytes;
    TlsHelloStatus status;
    std::string name;
  } const cases[] = {
      {"a usual hello", ClientHello("site.test"), TlsHelloStatus::Complete, "site.test"},
      {"lower-cased, trailing dot dropped", ClientHello("Blocked.Test."), TlsHelloStatus::Complete, "blocked.test"},
      {"no name", ClientHello(""), TlsHelloStatus::Complete, ""},
      {"no extensions at all", InRecords(ClientHelloMessage("", false)), TlsHelloStatus::Complete, ""},
      {"the hello cut over records", twoRecords, TlsHelloStatus::Complete, "split.test"},
      {"an SSL 2 compatible hello", std::string("\x80\x2e\x01\x03\x01", 5) + std::string(0x2e - 3, 'x'),
       TlsHelloStatus::Complete, ""},
      // Refused: a server takes one of two names, or none of a name it
      // cannot read; which one is not ours to guess.
      {"two names", InRecords(ClientHelloMessage(ServerNameExtension({"a.test", "b.test"}))),
       TlsHelloStatus::Malformed, ""},
      {"two name extensions",
       InRecords(ClientHelloMessage(ServerNameExtension({"a.test"}) + ServerNameExtension({"b.test"}))),
       TlsHelloStatus::Malformed, ""},
      {"a name with a NUL", ClientHello(std::string("a.test\0b.test", 13)), TlsHelloStatus::Malformed, ""},
      {"a name with a slash", ClientHello("a.test/x"), TlsHelloStatus::Malformed, ""},
      {"extension lengths that overrun", InRecords(ClientHelloMessage(Extension(0, "\x00\x09\x00\x00\x06x"))),
       TlsHelloStatus::Malformed, ""},
      {"not a hello in a handshake record", std::string("\x16\x03\x01\x00\x04\x02\x00\x00\x00", 9),
       TlsHelloStatus::Malformed, ""},
      {"a record of another type after the first", twoRecords.substr(0, 45) + "\x17" + twoRecords.substr(46),
       TlsHelloStatus::Malformed, ""},
      {"an SSL 2 hello too short for its fields", std::string("\x80\x02\x01\x03", 4), TlsHelloStatus::Malformed, ""},
      {"HTTP is no TLS", "GET / HTTP/1.1\r\n\r\n", TlsHelloStatus::NotTls, ""},
      {"0x16 without version 3", std::string("\x16\x01\x00", 3), TlsHelloStatus::NotTls, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TlsClientHello hello;
    EXPECT_EQ(ReadTlsClientHello(c.bytes, hello), c.status);
    if (c.status == TlsHelloStatus::Complete) {
      EXPECT_EQ(hello.serverName, c.name);
      EXPECT_EQ(hello.end, c.bytes.size());
    }
  }
}

// However the hello is cut, every shorter prefix asks for more, and the
// whole reads as it does in one piece; bytes after it are not its own.
TEST(TlsClientHelloTest, EveryPrefixIsIncompleteAndTheRestIsNotTaken) {
  const std::string hello = InRecords(ClientHelloMessage(ServerNameExtension({"pieces.test"})), 100);
  for (std::size_t n = 0; n < hello.size(); ++n) {
    TlsClientHello read;
    ASSERT_EQ(ReadTlsClientHello(hello.substr(0, n), read), TlsHelloStatus::Incomplete) << n;
  }
  TlsClientHello read;
  ASSERT_EQ(ReadTlsClientHello(hello + "\x14\x03\x03\x00\x01\x01", read), TlsHelloStatus::Complete);
  EXPECT_EQ(read.end, hello.size());
  EXPECT_EQ(read.serverName, "pieces.test");
}

TEST(TlsClientHelloTest, AHelloPastItsBoundIsRefused) {
  const std::string huge = InRecords(ClientHelloMessage(Extension(0x1234, std::string(70000, 'p'))));
  TlsClientHello read;
  EXPECT_EQ(ReadTlsClientHello(huge, read), TlsHelloStatus::Malformed);
}

}  // namespace
}  // namespace core::service

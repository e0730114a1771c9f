#include "core/service/connection/http_framing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/service/connection/testing/tls_hello_bytes.h"

namespace core::service {
namespace {

// What the framer made of a stream fed in the given chunks: each request
// whole (its held bytes joined with the rest), or "raw:"/"body:" pieces.
struct Split {
  std::vector<std::string> requests;  // each request's bytes up to the end of its body
  std::string passed;                 // every piece's bytes in order
  bool holding = false;
  HttpRequestFramer::Status status = HttpRequestFramer::Status::Ok;
  bool raw = false;
};

Split FeedInChunks(const std::vector<std::string>& chunks) {
  HttpRequestFramer framer;
  Split split;
  for (const std::string& chunk : chunks) {
    std::vector<HttpRequestPiece> pieces;
    split.status = framer.Feed(chunk, pieces);
    for (const HttpRequestPiece& piece : pieces) {
      std::string bytes = piece.held + chunk.substr(piece.offset, piece.length);
      split.passed += bytes;
      if (piece.kind == HttpRequestPiece::Kind::Request) {
        split.requests.push_back(bytes);
      } else if (piece.kind == HttpRequestPiece::Kind::Body && !split.requests.empty()) {
        split.requests.back() += bytes;
      }
    }
    if (split.status != HttpRequestFramer::Status::Ok) break;
  }
  split.holding = framer.Holding();
  split.raw = framer.Raw();
  return split;
}

const std::string kGetOk = "GET /ok HTTP/1.1\r\nHost: a.test\r\n\r\n";
const std::string kGetBlocked = "GET /blocked HTTP/1.1\r\nHost: a.test\r\n\r\n";
const std::string kPost = "POST /form HTTP/1.1\r\nHost: a.test\r\nContent-Length: 11\r\n\r\nhello=world";
const std::string kChunked =
    "POST /up HTTP/1.1\r\nHost: a.test\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nGET /\r\n6;x=y\r\nblocke\r\n0\r\nT: v\r\n\r\n";
const std::string kHead = "HEAD /h HTTP/1.1\r\nHost: a.test\r\n\r\n";

// However a stream of requests is cut into chunks, every request comes out
// whole and once, in order, and nothing is lost, added or held at the end.
TEST(HttpRequestFramerTest, EveryRequestComesOutWholeWhereverTheStreamIsCut) {
  struct Case {
    const char* what;
    std::vector<std::string> requests;
  } const cases[] = {
      {"one GET", {kGetBlocked}},
      {"pipelined GETs", {kGetOk, kGetBlocked}},
      {"a body with a length, then a GET", {kPost, kGetBlocked}},
      {"a chunked body that looks like a request, then a GET", {kChunked, kGetBlocked}},
      {"HEAD, then GET", {kHead, kGetBlocked}},
      {"empty lines before a request, bare line ends", {"\r\n\r\n" + kGetOk, "GET /b HTTP/1.0\nHost: a.test\n\n"}},
  };
  for (const Case& c : cases) {
    std::string stream;
    for (const std::string& request : c.requests) stream += request;
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
      SCOPED_TRACE(std::string(c.what) + ", cut at " + std::to_string(cut));
      const Split split = FeedInChunks({stream.substr(0, cut), stream.substr(cut)});
      ASSERT_EQ(split.status, HttpRequestFramer::Status::Ok);
      EXPECT_EQ(split.passed, stream);
      EXPECT_FALSE(split.holding);
      ASSERT_EQ(split.requests.size(), c.requests.size());
      for (std::size_t i = 0; i < c.requests.size(); ++i) {
        // Empty lines before a request travel with it.
        EXPECT_NE(split.requests[i].find(c.requests[i]), std::string::npos) << split.requests[i];
      }
    }
    // One byte at a time.
    std::vector<std::string> bytes;
    for (char ch : stream) bytes.emplace_back(1, ch);
    const Split split = FeedInChunks(bytes);
    EXPECT_EQ(split.passed, stream) << c.what;
    EXPECT_EQ(split.requests.size(), c.requests.size()) << c.what;
  }
}

TEST(HttpRequestFramerTest, AnIncompleteHeadIsHeldAndMakesNoPiece) {
  HttpRequestFramer framer;
  std::vector<HttpRequestPiece> pieces;
  ASSERT_EQ(framer.Feed("GET /blocked HTTP/1.1\r\nHo", pieces), HttpRequestFramer::Status::Ok);
  EXPECT_TRUE(pieces.empty());
  EXPECT_TRUE(framer.Holding());
  ASSERT_EQ(framer.Feed("st: a.test\r\n\r\n", pieces), HttpRequestFramer::Status::Ok);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].held, "GET /blocked HTTP/1.1\r\nHo");
  EXPECT_FALSE(framer.Holding());
}

TEST(HttpRequestFramerTest, WhatIsNotHttpPassesAtOnce) {
  struct Case {
    const char* what;
    std::string data;
  } const cases[] = {
      {"a mail command", "EHLO me\r\n"},
      {"a login banner", "SSH-2.0-OpenSSH_9.2\r\n"},
      {"binary", std::string("\x00\x00\x00\x08\x04\xd2\x16\x2f", 8)},
      {"JSON", "{\"op\": 1}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Split split = FeedInChunks({c.data});
    EXPECT_TRUE(split.raw);
    EXPECT_FALSE(split.holding);
    EXPECT_EQ(split.passed, c.data);
    EXPECT_TRUE(split.requests.empty());
  }
}

// What a server may still read as a request, and the filter cannot read
// with certainty, is refused: at the start, and anything that is no
// request once the connection carried one.
TEST(HttpRequestFramerTest, WhatMayBeARequestButCannotBeReadIsRefused) {
  const std::vector<std::vector<std::string>> cases = {
      {"GET  /blocked HTTP/1.1\r\nHost: a.test\r\n\r\n"},
      {"GET /blocked\r\n\r\n"},
      {"GET /blocked HTTP/1.1\r\nHost: a.test\r\nHost: b.test\r\n\r\n"},
      {kGetOk + "GET\t/blocked HTTP/1.1\r\n\r\n"},
      {kGetOk, "\x16\x03 not a request"},
      {kGetOk + "\r\n\r\n" + kGetOk, "POST /x HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n"},
  };
  for (const auto& chunks : cases) {
    const Split split = FeedInChunks(chunks);
    EXPECT_EQ(split.status, HttpRequestFramer::Status::Malformed) << chunks.back();
  }
}

// A connection that opens with a TLS hello: the hello is one piece however
// it is cut, and what follows passes as it is.
TEST(HttpRequestFramerTest, ATlsHelloIsHeldWholeThenTheRestPasses) {
  const std::string hello = testing::ClientHello("blocked.test");
  const std::string after = std::string("\x17\x03\x03\x00\x02zz", 7);
  for (std::size_t cut = 1; cut < hello.size(); cut += 7) {
    HttpRequestFramer framer;
    std::vector<HttpRequestPiece> pieces;
    ASSERT_EQ(framer.Feed(hello.substr(0, cut), pieces), HttpRequestFramer::Status::Ok);
    EXPECT_TRUE(pieces.empty());
    const std::string rest = hello.substr(cut) + after;
    ASSERT_EQ(framer.Feed(rest, pieces), HttpRequestFramer::Status::Ok);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].kind, HttpRequestPiece::Kind::TlsHello);
    EXPECT_EQ(pieces[0].held + rest.substr(pieces[0].offset, pieces[0].length), hello);
    EXPECT_EQ(pieces[1].kind, HttpRequestPiece::Kind::Raw);
    EXPECT_EQ(rest.substr(pieces[1].offset), after);
  }
  const Split broken = FeedInChunks({std::string("\x16\x03\x01\x00\x04\x02\x00\x00\x00", 9)});
  EXPECT_EQ(broken.status, HttpRequestFramer::Status::Malformed);
}

// After CONNECT the tunnel's first bytes are read as a connection's: a TLS
// hello or a request; once a server switched protocols, the rest passes;
// where it did not switch, the next bytes are requests again.
TEST(HttpRequestFramerTest, AfterASwitchTheTunnelIsReadAnewOrPasses) {
  const std::string connect = "CONNECT blocked.test:443 HTTP/1.1\r\nHost: blocked.test:443\r\n\r\n";
  const std::string upgrade = "GET /ws HTTP/1.1\r\nHost: a.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  {
    HttpRequestFramer framer;
    std::vector<HttpRequestPiece> pieces;
    ASSERT_EQ(framer.Feed(connect, pieces), HttpRequestFramer::Status::Ok);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].answer, AnswerKind::Connect);
    pieces.clear();
    ASSERT_EQ(framer.Feed(testing::ClientHello("blocked.test"), pieces, true), HttpRequestFramer::Status::Ok);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].kind, HttpRequestPiece::Kind::TlsHello);
  }
  {
    HttpRequestFramer framer;
    std::vector<HttpRequestPiece> pieces;
    ASSERT_EQ(framer.Feed(upgrade, pieces), HttpRequestFramer::Status::Ok);
    EXPECT_EQ(pieces[0].answer, AnswerKind::Upgrade);
    pieces.clear();
    ASSERT_EQ(framer.Feed(std::string("\x81\x85mask", 6), pieces, true), HttpRequestFramer::Status::Ok);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].kind, HttpRequestPiece::Kind::Raw);
  }
  {
    // Not switched: a request after it is one, and other bytes are refused.
    HttpRequestFramer framer;
    std::vector<HttpRequestPiece> pieces;
    ASSERT_EQ(framer.Feed(upgrade, pieces), HttpRequestFramer::Status::Ok);
    pieces.clear();
    ASSERT_EQ(framer.Feed(kGetBlocked, pieces, false), HttpRequestFramer::Status::Ok);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].kind, HttpRequestPiece::Kind::Request);
    EXPECT_EQ(framer.Feed(std::string("\x81\x85mask", 6), pieces, false), HttpRequestFramer::Status::Malformed);
  }
}

// The answer to CONNECT opens the tunnel only when it is a success; a 101
// switches only the upgrade it answers.
TEST(HttpResponseFramerTest, TellsWhenTheServerSwitched) {
  struct Case {
    const char* what;
    AnswerKind kind;
    std::string answer;
    bool switched;
  } const cases[] = {
      {"tunnel opened", AnswerKind::Connect, "HTTP/1.1 200 Connection established\r\n\r\n", true},
      {"tunnel refused", AnswerKind::Connect, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", false},
      {"upgraded", AnswerKind::Upgrade, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", true},
      {"upgrade declined", AnswerKind::Upgrade, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false},
      {"a 101 nobody asked for", AnswerKind::Body, "HTTP/1.1 101 Switching Protocols\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    HttpResponseFramer framer;
    std::vector<std::size_t> ends;
    framer.Feed(c.answer, ends, std::function<AnswerKind()>([&c] { return c.kind; }));
    EXPECT_EQ(framer.Switched(), c.switched) << c.what;
  }
}

TEST(HttpRequestFramerTest, HeadsThatCannotBeFramedEndTheConnection) {
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    HttpRequestFramer::Status status;
  } const cases[] = {
      {"a head past the bound", {"GET / HTTP/1.1\r\nX: " + std::string(kMaxHttpHead, 'a')},
       HttpRequestFramer::Status::HeadTooLong},
      {"a head past the bound in pieces",
       {"GET / HTTP/1.1\r\n", std::string(kMaxHttpHead / 2, 'a'), std::string(kMaxHttpHead / 2, 'a')},
       HttpRequestFramer::Status::HeadTooLong},
      {"two lengths", {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n"},
       HttpRequestFramer::Status::Malformed},
      {"a length that is no number", {"POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n"},
       HttpRequestFramer::Status::Malformed},
      {"a coding other than chunked", {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n"},
       HttpRequestFramer::Status::Malformed},
      {"a chunk size that is no number", {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
       HttpRequestFramer::Status::Malformed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FeedInChunks(c.chunks).status, c.status) << c.what;
  }
  // Just within the bound is fine.
  const std::string big = "GET / HTTP/1.1\r\nX: " + std::string(kMaxHttpHead - 100, 'a') + "\r\n\r\n";
  EXPECT_EQ(FeedInChunks({big.substr(0, 1000), big.substr(1000)}).requests.size(), 1u);
}

// The answers' ends, counted as the inspector counts them.
TEST(HttpResponseFramerTest, FindsWhereEachAnswerEnds) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string noBody = "HTTP/1.1 304 Not Modified\r\nContent-Length: 99\r\n\r\n";
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n";  // to a HEAD
  const std::string stream = ok + chunked + interim + noBody + head + ok;
  const std::vector<bool> expectsBody = {true, true, true, false, true};
  std::vector<std::size_t> wanted;
  std::size_t at = 0;
  for (const std::string* answer : {&ok, &chunked}) wanted.push_back(at += answer->size());
  at += interim.size();
  for (const std::string* answer : {&noBody, &head, &ok}) wanted.push_back(at += answer->size());

  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    HttpResponseFramer framer;
    std::size_t asked = 0;
    const auto next = [&] { return asked < expectsBody.size() ? expectsBody[asked++] : true; };
    std::vector<std::size_t> ends;
    std::vector<std::size_t> second;
    ASSERT_EQ(framer.Feed(std::string_view(stream).substr(0, cut), ends, next), HttpResponseFramer::Status::Ok);
    ASSERT_EQ(framer.Feed(std::string_view(stream).substr(cut), second, next), HttpResponseFramer::Status::Ok);
    for (std::size_t end : second) ends.push_back(cut + end);
    EXPECT_EQ(ends, wanted);
  }
}

TEST(HttpResponseFramerTest, WhatCannotBeCountedIsLost) {
  for (const std::string& answer : {std::string("SSH-2.0\r\n\r\n"),
                                   std::string("HTTP/1.1 101 Switching\r\n\r\n"),
                                   std::string("HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n")}) {
    HttpResponseFramer framer;
    std::vector<std::size_t> ends;
    EXPECT_EQ(framer.Feed(answer, ends, [] { return true; }), HttpResponseFramer::Status::Lost) << answer;
    EXPECT_TRUE(ends.empty());
  }
  // Without a length the answer ends with the connection: never counted.
  HttpResponseFramer framer;
  std::vector<std::size_t> ends;
  EXPECT_EQ(framer.Feed("HTTP/1.0 200 OK\r\n\r\nbody", ends, [] { return true; }), HttpResponseFramer::Status::Ok);
  EXPECT_TRUE(ends.empty());
}

// How many bytes may pass unseen after each feed: a table of where the
// stream stands.
TEST(HttpResponseFramerTest, SaysHowMuchBodyMayPassUnseen) {
  constexpr std::uint64_t kToClose = std::numeric_limits<std::uint64_t>::max();
  const std::string head100 = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
  const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* what;
    std::string fed;
    bool expectsBody;
    std::uint64_t ahead;
  } cases[] = {
      {"a length's head", head100, true, 99},
      {"a length's head and part of its body", head100 + std::string(10, 'x'), true, 89},
      {"a length of one byte", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n", true, 0},
      {"one byte before a length's end", head100 + std::string(99, 'x'), true, 0},
      {"between answers", head100 + std::string(100, 'x'), true, 0},
      {"an incomplete head", "HTTP/1.1 200 OK\r\nContent-Len", true, 0},
      {"the answer to a HEAD", head100, false, 0},
      {"a 304", "HTTP/1.1 304 Not Modified\r\nContent-Length: 100\r\n\r\n", true, 0},
      {"an interim answer", "HTTP/1.1 100 Continue\r\n\r\n", true, 0},
      {"in a chunk's data", chunkedHead + "a\r\nabc", true, 7},
      {"a chunk's whole data", chunkedHead + "a\r\n", true, 10},
      {"in a chunk's size line", chunkedHead + "1", true, 0},
      {"after a chunk's data", chunkedHead + "3\r\nabc", true, 0},
      {"in the trailer", chunkedHead + "0\r\n", true, 0},
      {"a body until the close", "HTTP/1.0 200 OK\r\n\r\nbody", true, kToClose},
      {"lost", "SSH-2.0\r\n\r\n", true, 0},
  };
  for (const Case& c : cases) {
    HttpResponseFramer framer;
    std::vector<std::size_t> ends;
    framer.Feed(c.fed, ends, [&] { return c.expectsBody; });
    EXPECT_EQ(framer.PlainAhead(), c.ahead) << c.what;
  }
}

// Pipelined answers fed in pieces of every size, passing on unseen every
// time all that may pass: no byte of a head, a chunk line or an answer's end
// is ever passed, and every end is still found where it is.
TEST(HttpResponseFramerTest, PassingBodiesUnseenKeepsEveryEnd) {
  std::string stream;
  std::vector<bool> mayPass;
  std::vector<std::size_t> wanted;
  const auto add = [&](const std::string& bytes, bool pass) {
    stream += bytes;
    mayPass.insert(mayPass.end(), bytes.size(), pass);
  };
  const auto lengthAnswer = [&](std::size_t length) {
    add("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n", false);
    add(std::string(length - 1, 'b'), true);
    add("e", false);
    wanted.push_back(stream.size());
  };
  lengthAnswer(5000);
  add("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false);
  for (int i = 0; i < 2; ++i) {
    add("12c\r\n", false);
    add(std::string(300, 'c'), true);
    add("\r\n", false);
  }
  add("0\r\nX-Trailer: 1\r\n\r\n", false);
  wanted.push_back(stream.size());
  add("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n", false);
  wanted.push_back(stream.size());
  add("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", false);  // to a HEAD
  wanted.push_back(stream.size());
  lengthAnswer(2);
  lengthAnswer(70000);
  const std::vector<bool> expectsBody = {true, true, true, false, true, true};

  for (std::size_t piece : {1u, 2u, 7u, 64u, 1000u, 16384u, 1u << 20}) {
    SCOPED_TRACE(piece);
    HttpResponseFramer framer;
    std::size_t asked = 0;
    const auto next = [&] { return asked < expectsBody.size() ? expectsBody[asked++] : true; };
    std::vector<std::size_t> ends;
    std::size_t passed = 0;
    std::size_t pos = 0;
    while (pos < stream.size()) {
      const std::size_t take = std::min(piece, stream.size() - pos);
      std::vector<std::size_t> found;
      ASSERT_EQ(framer.Feed(std::string_view(stream).substr(pos, take), found, next), HttpResponseFramer::Status::Ok);
      for (std::size_t end : found) ends.push_back(pos + end);
      pos += take;
      const std::size_t skip =
          static_cast<std::size_t>(std::min<std::uint64_t>(framer.PlainAhead(), stream.size() - pos));
      for (std::size_t i = pos; i < pos + skip; ++i) {
        ASSERT_TRUE(mayPass[i]) << "byte " << i << " passed unseen";
      }
      framer.Skip(skip);
      pos += skip;
      passed += skip;
    }
    EXPECT_EQ(ends, wanted);
    if (piece < 5000) {
      EXPECT_GT(passed, 70000u);
    }
  }
}

}  // namespace
}  // namespace core::service

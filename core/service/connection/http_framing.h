// Where the HTTP/1.x messages of one connection begin and end, read as the
// bytes arrive in chunks of any size. The request side tells the inspector
// which bytes start a request (so that every request of a connection is
// decided, also when its head comes in pieces or several come in one chunk),
// and holds a head until it is complete; the response side counts the
// answers, so that an answer of our own goes in after the server's answers
// to the requests before it.
//
// Both readers take any bytes (they come from the network), keep at most
// kMaxHttpHead bytes of a head, and never throw on malformed input: they
// report it. Bodies are never kept, only counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace core::service {

// The longest head held while it is incomplete; a longer one ends the
// connection.
inline constexpr std::size_t kMaxHttpHead = 64 * 1024;

// Where one message's body ends: by its length, by its chunked coding, or
// by the end of the connection.
class HttpBodyReader {
 public:
  enum class Mode { None, Length, Chunked, UntilClose };
  enum class Status { More, Done, Malformed };

  void Start(Mode mode, std::uint64_t length = 0);
  // Reads body bytes from the front of `data`; `used` is how many belong to
  // the body. Done when the body ended within them.
  Status Read(std::string_view data, std::size_t& used);
  // How many of the bytes that come next are body whose reading decides
  // nothing: never the body's last byte, nor a byte of the chunked coding's
  // own lines. std::uint64_t's largest value for a body that runs until the
  // close; 0 when the next byte must be read.
  std::uint64_t PlainAhead() const;
  // Counts `count` bytes (at most PlainAhead()) as read without seeing them.
  void Skip(std::uint64_t count);
  Mode mode() const { return m_mode; }

 private:
  enum class Phase { Size, Data, DataEnd, Trailer };
  // Collects one line of the chunked coding; true when it is complete.
  bool CollectLine(std::string_view data, std::size_t& pos, bool& tooLong);

  Mode m_mode = Mode::None;
  std::uint64_t m_remaining = 0;
  Phase m_phase = Phase::Size;
  std::string m_line;
  std::size_t m_trailerBytes = 0;
};

// What a request's answer is, for the reader of the answers: whether it
// has a body, and whether the server may switch the connection to another
// protocol with it (a tunnel after CONNECT, another protocol after 101).
enum class AnswerKind : std::uint8_t { Body, NoBody, Connect, Upgrade };

// One piece of a chunk of outbound data, in stream order.
struct HttpRequestPiece {
  enum class Kind {
    Request,   // a request's head (bytes held from earlier chunks first), then the part of its body in this chunk
    Body,      // the continued body of a request that began in an earlier chunk
    Raw,       // data that is not HTTP (the connection carries something else from here on)
    TlsHello,  // a TLS ClientHello (bytes held from earlier chunks first); what follows is the encrypted stream
  };
  Kind kind = Kind::Raw;
  std::string held;          // for Request and TlsHello: the bytes that came in earlier chunks
  std::size_t offset = 0;    // the piece's bytes in this chunk
  std::size_t length = 0;
  bool expectsBody = true;   // for Request: its answer has a body (not HEAD)
  AnswerKind answer = AnswerKind::Body;  // for Request
};

// Splits a connection's outbound bytes into what is decided: requests, a
// TLS ClientHello, or data of another protocol. The connection's first
// bytes say which: a ClientHello, a line a server may take for an HTTP
// request, or anything else (raw, never held). Once a request was read,
// everything up to a switch of protocols is a request or its body, and
// what cannot be read as one is refused, never passed. After CONNECT, once
// the server opened the tunnel, the tunnel's first bytes are read as a
// connection's first bytes again; after a switch to another protocol (101)
// the rest is raw.
class HttpRequestFramer {
 public:
  enum class Status {
    Ok,
    HeadTooLong,  // a head or hello grew past its bound without ending
    Malformed,    // a request or hello that cannot be read with certainty, or whose body cannot be delimited
  };

  // Splits `chunk` into pieces (appended to `pieces`). Bytes of a head or
  // hello that is not complete yet are held and make no piece until it is.
  // `switched`: the server's answer to the last CONNECT or upgrade request
  // switched the connection (read only while one was sent).
  Status Feed(std::string_view chunk, std::vector<HttpRequestPiece>& pieces, bool switched = false);

  // Bytes of an incomplete head are being held.
  bool Holding() const { return !m_held.empty(); }
  // How many bytes are held.
  std::size_t HeldSize() const { return m_held.size(); }
  // Hands the held bytes over; from then on the connection counts as not
  // HTTP (nothing is held or split any more).
  std::string TakeHeld();
  // The connection was found not to carry HTTP requests.
  bool Raw() const { return m_mode == Mode::Raw; }
  // The bytes fed so far end exactly where a request ends (its head when it
  // has no body, else its body's last byte): nothing of a request is under
  // way, so the program now waits for the answer. False once raw.
  bool AtRequestEnd() const {
    return (m_mode == Mode::Http || m_mode == Mode::AwaitSwitch) && !m_inBody && m_held.empty() && m_sawRequest;
  }
  // What the last Malformed was about (for the log).
  const char* Reason() const { return m_reason; }

 private:
  enum class Mode {
    Start,        // the connection's (or tunnel's) first bytes
    Http,         // requests
    AwaitSwitch,  // after CONNECT or an upgrade, until the server's answer says
    Raw,
  };
  // The connection's first bytes: a hello, a request, or raw.
  Status ReadStart(std::string_view chunk, std::size_t& pos, std::vector<HttpRequestPiece>& pieces);
  // One head from `pos`; false when it is held (or an error was set).
  Status ReadHead(std::string_view chunk, std::size_t& pos, std::vector<HttpRequestPiece>& pieces,
                  std::size_t& openRequest);
  // Holds `rest` after what is held; HeadTooLong past the bound.
  Status Hold(std::string_view rest, std::size_t bound);
  Status Refuse(const char* reason);

  std::string m_held;
  Mode m_mode = Mode::Start;
  bool m_inBody = false;
  bool m_sawRequest = false;
  bool m_switchIsConnect = false;
  const char* m_reason = "";
  HttpBodyReader m_body;
};

// Counts the answers in a connection's inbound data.
class HttpResponseFramer {
 public:
  enum class Status { Ok, Lost };

  // Reads `chunk`; for every answer that ends within it, the offset just
  // past its end is appended to `ends`. `nextExpectsBody` says, for the
  // answer about to begin, whether its request allows a body (false after
  // HEAD); it is asked once per final answer. Lost: the data is no HTTP
  // answer, or the connection switched protocols; from then on nothing is
  // counted.
  Status Feed(std::string_view chunk, std::vector<std::size_t>& ends, const std::function<bool()>& nextExpectsBody);
  // The same with the kind of each request's answer: a 2xx answer to
  // CONNECT, or a 101 to an upgrade, switches the connection (Switched);
  // nothing after it is counted.
  Status Feed(std::string_view chunk, std::vector<std::size_t>& ends, const std::function<AnswerKind()>& nextAnswer);

  bool Lost() const { return m_lost; }
  // The server switched the connection to a tunnel or another protocol.
  bool Switched() const { return m_switched; }

  // How many bytes after those fed so far may go on unseen: the body of the
  // answer in hand short of its last byte, so that its end (and with it the
  // next answer's head) is always fed. 0 between answers and once lost.
  std::uint64_t PlainAhead() const;
  // Counts `count` bytes (at most PlainAhead()) as passed unseen.
  void Skip(std::uint64_t count);

 private:
  // Takes what of `rest` belongs to the head being collected (blank lines
  // before it included): how much it took; `complete` once the head ended,
  // with `head` the whole head: a view of `rest` itself when all of it came
  // in this chunk, else of the bytes held. A head too long or not an
  // answer's loses the framing.
  std::size_t CollectHead(std::string_view rest, bool& complete, std::string_view& head);
  // The answer whose whole head is `head` begins, `pos` bytes into the
  // chunk: how its body is framed, or where counting ends.
  void BeginAnswer(std::string_view head, std::size_t pos, std::vector<std::size_t>& ends,
                   const std::function<AnswerKind()>& nextAnswer);

  std::string m_held;
  bool m_inBody = false;
  bool m_lost = false;
  bool m_switched = false;
  HttpBodyReader m_body;
};

}  // namespace core::service

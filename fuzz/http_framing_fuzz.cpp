// The readers that find where a connection's HTTP requests and answers begin
// and end, fed network bytes cut into chunks at places the input chooses.
// Checks what the inspector relies on: no byte is lost, added or reordered,
// a held head stays within its bound, every request piece is one whole head
// and every hello piece one whole ClientHello,
// and the answers' ends lie inside their chunk, in order.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/service/connection/http_framing.h"
#include "core/service/connection/http_request_head.h"
#include "core/service/connection/tls_client_hello.h"

using core::service::HttpRequestFramer;
using core::service::HttpRequestPiece;
using core::service::HttpResponseFramer;
using core::service::kMaxHttpHead;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte seeds the cuts; the rest is the stream.
  unsigned seed = data[0];
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  std::vector<std::string_view> chunks;
  for (std::size_t at = 0; at < stream.size();) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t length = 1 + (seed >> 16) % 64;
    chunks.push_back(stream.substr(at, length));
    at += length;
  }

  HttpRequestFramer requests;
  std::string passed;
  std::size_t heads = 0;
  bool stopped = false;
  for (std::string_view chunk : chunks) {
    std::vector<HttpRequestPiece> pieces;
    // Whether a CONNECT or upgrade was answered with a switch: chosen by
    // the seed, as a server may.
    if (requests.Feed(chunk, pieces, (seed & 0x100) != 0) != HttpRequestFramer::Status::Ok) {
      stopped = true;
      break;
    }
    std::size_t next = 0;
    for (const HttpRequestPiece& piece : pieces) {
      if (piece.offset < next || piece.offset + piece.length > chunk.size()) std::abort();
      next = piece.offset + piece.length;
      if (piece.held.size() > kMaxHttpHead) std::abort();
      passed += piece.held;
      passed.append(chunk.substr(piece.offset, piece.length));
      if (piece.kind == HttpRequestPiece::Kind::Request) {
        ++heads;
        const std::string whole = piece.held + std::string(chunk.substr(piece.offset, piece.length));
        // A request piece is one whole head a server reads as we do.
        core::service::RequestHead head;
        std::size_t headEnd = 0;
        if (core::service::ParseRequestHead(whole, head, headEnd) != core::service::RequestHeadStatus::Ok) std::abort();
        if (headEnd > whole.size()) std::abort();
      }
      if (piece.kind == HttpRequestPiece::Kind::TlsHello) {
        const std::string whole = piece.held + std::string(chunk.substr(piece.offset, piece.length));
        core::service::TlsClientHello hello;
        if (core::service::ReadTlsClientHello(whole, hello) != core::service::TlsHelloStatus::Complete ||
            hello.end != whole.size()) {
          std::abort();
        }
      }
    }
  }
  // Unless the framer gave up, what came out is the stream less a head still
  // held at its end.
  if (!stopped && !requests.Holding() && passed != stream) std::abort();
  if (!stopped && requests.Holding() && stream.substr(0, passed.size()) != passed) std::abort();

  HttpResponseFramer answers;
  std::size_t asked = 0;
  std::vector<std::size_t> allEnds;  // in the stream
  std::size_t at = 0;
  for (std::string_view chunk : chunks) {
    std::vector<std::size_t> ends;
    answers.Feed(chunk, ends, [&] { return (asked++ + seed) % 3 != 0; });
    std::size_t last = 0;
    for (std::size_t end : ends) {
      if (end < last || end > chunk.size()) std::abort();
      last = end;
      allEnds.push_back(at + end);
    }
    at += chunk.size();
    if (answers.Lost()) break;
  }

  // The same answers with every byte that may pass unseen passed: the
  // same ends are found, and the same loss.
  HttpResponseFramer skipping;
  std::size_t skippingAsked = 0;
  std::vector<std::size_t> skippingEnds;
  std::size_t pos = 0;
  for (std::size_t i = 0; pos < stream.size() && !skipping.Lost(); ++i) {
    const std::string_view chunk = stream.substr(pos, chunks[i % chunks.size()].size());
    std::vector<std::size_t> ends;
    skipping.Feed(chunk, ends, [&] { return (skippingAsked++ + seed) % 3 != 0; });
    for (std::size_t end : ends) skippingEnds.push_back(pos + end);
    pos += chunk.size();
    const std::uint64_t ahead = skipping.PlainAhead();
    const std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(ahead, stream.size() - pos));
    skipping.Skip(skip);
    pos += skip;
  }
  if (skippingEnds != allEnds || skipping.Lost() != answers.Lost()) std::abort();
  (void)heads;
  return 0;
}

// Feeds arbitrary bytes, in arbitrary pieces, to a request-port connection's
// stream (UTF-8 off the socket, split wherever the reads fall).
//
// Input: byte 0 picks the piece size; the rest is the received bytes. When
// the bytes are valid UTF-8 without a zero byte (a zero ends the text of its
// read, so there the pieces matter), feeding them in pieces answers exactly
// as feeding them whole: a sequence cut between reads is never garbled.
// Whatever the bytes, the unanswered text never grows past the cap by more
// than one read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/requests/request_server.h"
#include "platform/text/codec.h"

namespace {

class EchoHandlers : public client::requests::RequestHandlers {
 public:
  bool CheckProgram(const std::wstring& program, const std::wstring&) override { return program.size() % 2 == 0; }
  void RecordProgramRun(const std::wstring&, const std::wstring&) override {}
  bool CheckProtocol(const std::wstring& text) override { return text.empty(); }
  bool GetEmailControlState() override { return true; }
  bool IsBlockedEmailAccount(const std::wstring& account) override { return account.empty(); }
  bool CheckEmailCorrespondent(const std::wstring&, bool inbound) override { return inbound; }
  std::wstring ProcessExtended(const std::wstring& body) override { return body; }
  int CheckSite(const std::wstring& url, std::wstring& extra) override {
    extra = url;
    return static_cast<int>(url.size() % 12);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  EchoHandlers handlers;

  client::requests::RequestStream whole;
  std::string wholeAnswers;
  const bool wholeKept = whole.Feed(bytes, wholeAnswers, handlers);

  client::requests::RequestStream pieces;
  std::string pieceAnswers;
  bool piecesKept = true;
  for (std::size_t at = 0; at < bytes.size() && piecesKept; at += piece) {
    piecesKept = pieces.Feed(std::string_view(bytes).substr(at, piece), pieceAnswers, handlers);
    if (pieces.Pending().size() > client::requests::kMaxUnframedUnits + piece) std::abort();
  }
  const bool validUtf8 = platform::text::WideToUtf8(platform::text::Utf8ToWide(bytes)) == bytes;
  if (validUtf8 && bytes.find('\0') == std::string::npos && wholeKept && piecesKept) {
    if (pieceAnswers != wholeAnswers || pieces.Pending() != whole.Pending()) std::abort();
  }
  return 0;
}

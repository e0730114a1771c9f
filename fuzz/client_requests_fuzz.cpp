// Feeds arbitrary received text, in arbitrary pieces, to the client's
// request dispatch (the filters' questions as a socket delivers them).
//
// Input: byte 0 picks the piece size; the rest, read as UTF-16LE pairs, is
// the received stream. Whatever arrives, every complete message gets exactly
// one framed answer, the unanswered tail never holds a complete message, and
// feeding the stream in pieces answers the same as feeding it whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/requests/request_protocol.h"
#include "common/protocol/client_protocol.h"

namespace {

// Answers from the input alone, so two runs over the same text agree.
class EchoHandlers : public client::requests::RequestHandlers {
 public:
  bool CheckProgram(const std::wstring& program, const std::wstring& description) override {
    return program.size() > description.size();
  }
  void RecordProgramRun(const std::wstring&, const std::wstring&) override {}
  bool CheckProtocol(const std::wstring& text) override { return text.size() % 2 == 0; }
  bool GetEmailControlState() override { return true; }
  bool IsBlockedEmailAccount(const std::wstring& account) override { return account.empty(); }
  bool CheckEmailCorrespondent(const std::wstring& address, bool inbound) override {
    return inbound != address.empty();
  }
  std::wstring ProcessExtended(const std::wstring& body) override { return body; }
  int CheckSite(const std::wstring& url, std::wstring& extra) override {
    extra = url.substr(0, 3);
    return static_cast<int>(url.size() % 14) - 1;
  }
};

std::size_t Count(const std::wstring& text, std::wstring_view mark) {
  std::size_t n = 0;
  for (std::size_t at = text.find(mark); at != std::wstring::npos; at = text.find(mark, at + mark.size())) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = static_cast<std::size_t>(data[0] % 16) + 1;
  std::wstring stream;
  for (std::size_t i = 1; i + 1 < size; i += 2) stream.push_back(static_cast<wchar_t>(data[i] | data[i + 1] << 8));

  EchoHandlers handlers;
  std::wstring whole = stream;
  std::wstring wholeAnswers;
  const int answered = client::requests::ProcessReceived(whole, wholeAnswers, handlers);
  if (whole.find(common::protocol::kMessageEnd) != std::wstring::npos) std::abort();
  if (static_cast<std::size_t>(answered) != Count(stream, common::protocol::kMessageEnd)) std::abort();

  std::wstring received;
  std::wstring pieceAnswers;
  int pieceAnswered = 0;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    received += stream.substr(at, piece);
    pieceAnswered += client::requests::ProcessReceived(received, pieceAnswers, handlers);
  }
  if (pieceAnswered != answered || pieceAnswers != wholeAnswers || received != whole) std::abort();
  return 0;
}

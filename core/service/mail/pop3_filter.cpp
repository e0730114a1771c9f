#include "core/service/mail/pop3_filter.h"

#include "common/text/conversions.h"
#include "core/service/debuglog/core_debug_log.h"
#include "core/service/mail/mail_reader.h"

namespace core::service::mail {
namespace {

void LogPop3(const std::string& text) {
  if (auto log = CCoreDebugLog::Current()) log->LogStatus(common::text::AnsiToWide(text));
}

}  // namespace

std::string GetSenderAddress(std::string_view header) {
  if (header.empty() || header.back() != '>') return "UNKOWN";
  const std::size_t open = header.rfind('<');
  if (open == std::string_view::npos) return "UNKOWN";
  return std::string(header.substr(open + 1, header.size() - open - 2));
}

void CPOP3Filter::Reset() {
  m_approved = false;
  m_blocked = false;
  // What a long held message took goes back now, not at the relay's end.
  std::string().swap(m_message);
  m_senderHeader.clear();
  m_scanner = CSenderScanner();
}

int CPOP3Filter::FilterChunk(IMailQuestions& questions, std::string_view chunk, bool last) {
  if (m_blocked) {
    // Blanks as long as the piece; the answer still ends with exactly one
    // terminator, whose bytes the last piece holds whole.
    if (!last) {
      m_message.assign(chunk.size(), ' ');
    } else if (chunk.size() >= kMessageTerminator.size()) {
      m_message.assign(chunk.size() - kMessageTerminator.size(), ' ');
      m_message += kMessageTerminator;
    } else {
      m_message.assign(kMessageTerminator);
    }
    return Pop3Verdict_Blocked;
  }
  if (m_approved) {
    m_message.assign(chunk);
    return Pop3Verdict_Approved;
  }
  m_message += chunk;
  if (!m_scanner.Feed(chunk) && last) m_scanner.EndOfAnswer();
  if (!m_scanner.Done() && m_message.size() <= m_holdLimit) return Pop3Verdict_Undecided;
  // Decided now: by the sender the header section names, or, past the
  // hold limit or without one, as from an unknown sender.
  const int verdict = m_scanner.Done() ? DetermineEmailApproval(questions) : Pop3Verdict_Undecided;
  if (verdict == Pop3Verdict_Approved) return verdict;
  if (verdict == Pop3Verdict_Undecided) {
    LogPop3("CPOP3Filter::DetermineEmailApproval() - Email from: <" + GetSenderAddress(m_senderHeader) +
        "> - BLOCKED (no sender that can be read)");
  }
  m_blocked = true;
  m_message = BuildBlockedNotice(m_senderHeader, m_message.size(), last);
  return Pop3Verdict_Blocked;
}

int CPOP3Filter::DetermineEmailApproval(IMailQuestions& questions) {
  const std::optional<std::string> sender = m_scanner.Sender();
  if (!sender) return Pop3Verdict_Undecided;
  // Only the address is asked about: the client looks for approved
  // addresses anywhere in the text, and a display name may name anyone.
  m_senderHeader = "From: <" + *sender + ">";
  const std::string& address = *sender;
  LogPop3("CPOP3Filter::DetermineEmailApproval() - Testing email (POP3) from: <" + address + ">");
  if (questions.ShouldBlockEmailAddress(true, m_senderHeader)) {
    LogPop3("CPOP3Filter::DetermineEmailApproval() - Email from: <" + address + "> - BLOCKED");
    return Pop3Verdict_Blocked;
  }
  LogPop3("CPOP3Filter::DetermineEmailApproval() - Email from: <" + address + "> - Approved");
  m_approved = true;
  return Pop3Verdict_Approved;
}

std::string CPOP3Filter::BuildBlockedNotice(std::string_view senderHeader, std::size_t heldLength,
                                            bool withTerminator) {
  std::string notice =
      "+OK\r\n"
      "To: \"Kinshield User\"\r\n"
      "From: \"Kinshield Email Filter\"\r\n"
      "Subject: Message Blocked\r\n"
      "Content-Type: text/plain; charset=ISO-8859-1; format=flowed\r\n"
      "\r\n"
      "A message from <" +
      GetSenderAddress(senderHeader) +
      "> was blocked.\r\n"
      "\r\n"
      "If you wish to receive email messages from this address, your administrator must add it to your "
      "whitelist.";
  const std::size_t tail = withTerminator ? kMessageTerminator.size() : 0;
  if (notice.size() + tail < heldLength) notice.append(heldLength - tail - notice.size(), ' ');
  if (withTerminator) notice += kMessageTerminator;
  return notice;
}

}  // namespace core::service::mail

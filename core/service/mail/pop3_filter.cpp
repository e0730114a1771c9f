#include "core/service/mail/pop3_filter.h"

#include "common/text/conversions.h"
#include "core/service/debuglog/core_debug_log.h"
#include "core/service/mail/mail_reader.h"

namespace core::service::mail {
namespace {

void Log(const std::string& text) {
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
  m_message.clear();
  m_senderHeader.clear();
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
  FindSenderHeader();
  const int verdict = DetermineEmailApproval(questions);
  if (verdict == Pop3Verdict_Blocked || (verdict == Pop3Verdict_Undecided && last)) {
    m_message = BuildBlockedNotice(m_senderHeader, m_message.size(), last);
  }
  return verdict;
}

void CPOP3Filter::FindSenderHeader() {
  const std::size_t at = m_message.find("\nFrom: ");
  if (at == std::string::npos) return;
  const std::size_t cr = m_message.find('\r', at + 1);
  if (cr == std::string::npos) return;
  m_senderHeader = m_message.substr(at + 1, cr - at - 1);
}

int CPOP3Filter::DetermineEmailApproval(IMailQuestions& questions) {
  if (m_senderHeader.empty()) return Pop3Verdict_Undecided;
  const std::string address = GetSenderAddress(m_senderHeader);
  Log("CPOP3Filter::DetermineEmailApproval() - Testing email (POP3) from: <" + address + ">");
  if (questions.ShouldBlockEmailAddress(true, m_senderHeader)) {
    Log("CPOP3Filter::DetermineEmailApproval() - Email from: <" + address + "> - BLOCKED");
    m_blocked = true;
    return Pop3Verdict_Blocked;
  }
  Log("CPOP3Filter::DetermineEmailApproval() - Email from: <" + address + "> - Approved");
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

#include "sockfilter/core/reply_reader.h"

#include <algorithm>

#include "common/protocol/client_protocol.h"
#include "platform/text/codec.h"

namespace sockfilter {
namespace {

// The end mark is ASCII, so it is found in the bytes before they are
// decoded: no UTF-8 sequence holds its bytes.
constexpr std::string_view kEndBytes = "~~!";

}  // namespace

void ReplyReader::Feed(std::string_view bytes) {
  m_stream.append(bytes);
  std::size_t start = 0;
  if (m_skipping) {
    const std::size_t end = m_stream.find(kEndBytes);
    if (end == std::string::npos) {
      KeepMarkStart();
      return;
    }
    m_skipping = false;
    start = end + kEndBytes.size();
  }
  for (std::size_t end = m_stream.find(kEndBytes, start); end != std::string::npos;
       end = m_stream.find(kEndBytes, start)) {
    TakeAnswer(std::string_view(m_stream).substr(start, end - start));
    start = end + kEndBytes.size();
  }
  m_stream.erase(0, start);
  if (m_stream.size() > kMaxUnframedBytes) {
    // The rest of this text, up to its end mark, goes with it: read on from
    // the middle, its tail would pass for an answer (or a cut end mark
    // would glue itself to the next one).
    KeepMarkStart();
    m_skipping = true;
    ++m_dropped;
  }
}

void ReplyReader::KeepMarkStart() {
  // Only the bytes that may begin an end mark cut across reads.
  const std::size_t keep = std::min(m_stream.size(), kEndBytes.size() - 1);
  m_stream.erase(0, m_stream.size() - keep);
}

void ReplyReader::TakeAnswer(std::string_view message) {
  // The trailer's id follows the last "!": a reply may hold "!" itself.
  const std::size_t bang = message.rfind('!');
  if (bang == std::string_view::npos) {
    ++m_dropped;
    return;
  }
  const std::wstring idText = platform::text::Utf8ToWide(message.substr(bang + 1));
  const std::optional<std::uint32_t> id = common::protocol::ParseMessageId(idText);
  if (!id) {
    ++m_dropped;
    return;
  }
  // Only what a reader may look at is decoded: the reply is cut at its
  // limit, and UTF-8 takes at most 4 bytes a character.
  std::wstring reply = platform::text::Utf8ToWide(message.substr(0, std::min(bang, kMaxReplyChars * 4)));
  if (reply.size() > kMaxReplyChars) reply.resize(kMaxReplyChars);
  for (auto& entry : m_pending) {
    if (entry.first == *id) {
      entry.second = std::move(reply);
      return;
    }
  }
  if (m_pending.size() >= kMaxPending) {
    m_pending.pop_front();
    ++m_dropped;
  }
  m_pending.emplace_back(*id, std::move(reply));
}

std::optional<std::wstring> ReplyReader::Take(std::uint32_t id) {
  for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
    if (it->first == id) {
      std::wstring reply = std::move(it->second);
      m_pending.erase(it);
      return reply;
    }
  }
  return std::nullopt;
}

void ReplyReader::Clear() {
  m_stream.clear();
  m_skipping = false;
  m_pending.clear();
}

}  // namespace sockfilter

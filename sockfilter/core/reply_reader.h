// The client's answers as they come back on the link: "<reply>!<id>~~!",
// several in one read or one cut across reads, and answers to questions
// given up earlier before the one waited for. Each complete answer is kept
// under its id until its question takes it; an answer whose id cannot be
// read is dropped.
//
// Everything is bounded, whatever the peer sends: a reply is cut at
// kMaxReplyChars, text without an end mark is dropped past
// kMaxUnframedBytes (all of it, up to its end mark), and at most kMaxPending answers are kept (the oldest
// goes first).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace sockfilter {

class ReplyReader {
 public:
  static constexpr std::size_t kMaxReplyChars = 1024;
  static constexpr std::size_t kMaxUnframedBytes = 64 * 1024;
  static constexpr std::size_t kMaxPending = 32;

  // Takes bytes received on the link (UTF-8).
  void Feed(std::string_view bytes);
  // The reply for `id` (the text before its trailer), taken out of the
  // table; nullopt when none has come.
  std::optional<std::wstring> Take(std::uint32_t id);
  // A new connection: the unfinished text of the old one goes; answers
  // already complete stay.
  void DropPartial() {
    m_stream.clear();
    m_skipping = false;
  }
  void Clear();

  std::size_t PendingCount() const { return m_pending.size(); }
  // Answers and text dropped so far (unreadable id, overflow).
  std::uint64_t Dropped() const { return m_dropped; }

 private:
  void TakeAnswer(std::string_view message);
  void KeepMarkStart();

  std::string m_stream;
  // Text past kMaxUnframedBytes was dropped: the rest of it goes too, up to
  // its end mark.
  bool m_skipping = false;
  std::deque<std::pair<std::uint32_t, std::wstring>> m_pending;
  std::uint64_t m_dropped = 0;
};

}  // namespace sockfilter

// How often a loop polls for an answer that is due instead of sleeping for
// it: each poll that misses (nothing came, or it came only after the poll's
// length) doubles the due answers slept for before the next poll, and each
// answer in time halves them, so a loop whose polls miss as often as not
// polls seldom, and one that misses every time polls for one due answer in
// 2^kSteps.
//
// Threads: the loop's own.
#pragma once

#include <algorithm>

namespace platform {

class AnswerPollBackOff {
 public:
  static constexpr unsigned kSteps = 6;

  // Whether this due answer is polled for; false: it is slept for.
  bool PollThisOne() {
    if (m_skipped == 0) return true;
    --m_skipped;
    return false;
  }

  // After a poll: whether its answer came within the poll's length.
  void Note(bool inTime) {
    if (!inTime) {
      m_steps = std::min(m_steps + 1, kSteps);
    } else if (m_steps > 0) {
      --m_steps;
    }
    m_skipped = (1u << m_steps) - 1;
  }

 private:
  unsigned m_steps = 0;
  unsigned m_skipped = 0;
};

}  // namespace platform

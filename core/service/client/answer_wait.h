// WaitForAnswer: how a caller that may wait asks a question that has only a
// form with a callback. It starts the question, telling it that its asker
// waits (AskedFrom::WaitingThread, client_question.h: the question is then
// carried on this thread, as a waited one), and parks the calling thread
// until the callback has run; what the callback got is returned.
//
// The client's questions end exactly once whatever happens (an answer, the
// last failed try, a stopped client), so the wait always ends; its bounds
// are the question's own.
//
// Never on a thread that owns sockets: the answer may be carried by that
// very thread, and its other connections would stall meanwhile. The call
// says so (platform/base/blocking_check.h).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "core/service/client/client_query.h"
#include "core/service/client/client_question.h"
#include "platform/base/blocking_check.h"
#include "platform/text/codec.h"

namespace core::service {

// Runs `ask(from, done)`, where `from` is AskedFrom::WaitingThread() and
// `done` a std::function<void(Answer...)>, and waits until `done` has run
// (perhaps before `ask` returned, on this thread). One Answer comes back as it is, several as a tuple.
template <typename... Answer, typename Ask>
auto WaitForAnswer(Ask&& ask) {
  platform::AssertMayBlock("waited client question");
  struct Meeting {
    std::mutex lock;
    std::condition_variable given;
    std::optional<std::tuple<Answer...>> answer;
  };
  // Shared with the callback: the thread that calls it back may still be in
  // it when this one has woken and returned.
  auto meeting = std::make_shared<Meeting>();
  std::forward<Ask>(ask)(AskedFrom::WaitingThread(), std::function<void(Answer...)>([meeting](Answer... answer) {
    std::lock_guard guard(meeting->lock);
    meeting->answer.emplace(std::move(answer)...);
    meeting->given.notify_one();
  }));
  std::unique_lock guard(meeting->lock);
  meeting->given.wait(guard, [&meeting] { return meeting->answer.has_value(); });
  if constexpr (sizeof...(Answer) == 1) {
    return std::get<0>(std::move(*meeting->answer));
  } else {
    return std::move(*meeting->answer);
  }
}

// Asks `client` the question `text` (unframed) and waits for it, through
// WaitForAnswer. On ClientAnswer_Answered `answer` holds the client's whole
// answer (reply, "!", id, "~~!"); otherwise it is left as it was.
inline ClientAnswerResult WaitForClientAnswer(IClientQuery& client, std::wstring_view text, std::wstring& answer) {
  auto [result, bytes] =
      WaitForAnswer<ClientAnswerResult, std::string>([&client, text](AskedFrom from, ClientAnswerBytesCallback done) {
        client.QueryClient(ClientQuestions({text}, std::move(done)), from);
      });
  if (result == ClientAnswer_Answered) answer = platform::text::Utf16LeToWide(bytes);
  return result;
}

}  // namespace core::service

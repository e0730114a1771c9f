// A user's client for the decisions' tests: answers each question from a
// script, else by the question's first three characters ("AB:", "PX:",
// "htt" for a URL), else with an empty reply; records every question.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sockfilter/core/client_link.h"

namespace sockfilter::testing {

class FakeClient final : public ClientQuestions {
 public:
  using Answer = std::pair<RequestResult, std::wstring>;

  bool reachable = true;
  std::map<std::wstring, Answer> answers;
  // Asked first; nullopt goes on to `answers`.
  std::function<std::optional<Answer>(std::wstring_view)> script;
  std::vector<std::wstring> asked;

  RequestResult MakeRequest(std::wstring_view text, std::wstring& reply) override {
    asked.emplace_back(text);
    if (script) {
      if (std::optional<Answer> answer = script(text)) {
        reply = answer->second;
        return answer->first;
      }
    }
    auto it = answers.find(std::wstring(text.substr(0, 3)));
    if (it == answers.end()) {
      reply.clear();
      return RequestResult::Answered;
    }
    reply = it->second.second;
    return it->second.first;
  }
  bool Reachable() override { return reachable; }
};

}  // namespace sockfilter::testing

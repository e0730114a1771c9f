// The categories of the pages of one URL question, asked of the
// categorisation server with no session lock held. The decision runs under
// the session lock and never waits on the network: a page it needs and that
// is neither here nor in the category cache is noted as wanted, and the
// decision stops there, provisionally. The session then asks the server for
// the wanted pages, outside the lock, and runs the decision again with the
// answers; what a provisional decision found is never recorded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace client::settings {

class PageCategories {
 public:
  enum class State { NotAsked, Known, Failed };

  // The answer for exactly this address text.
  State Find(const std::wstring& url, std::uint64_t& mask) const {
    for (const auto& [page, answer] : m_answers) {
      if (page != url) continue;
      if (!answer) return State::Failed;
      mask = *answer;
      return State::Known;
    }
    return State::NotAsked;
  }
  // The server's answer; none: the page could not be categorised.
  void Add(std::wstring url, std::optional<std::uint64_t> mask) { m_answers.emplace_back(std::move(url), mask); }

  // Called by the decision for a page it needs and that was not asked yet.
  void Want(const std::wstring& url) {
    for (const std::wstring& page : m_wanted) {
      if (page == url) return;
    }
    m_wanted.push_back(url);
  }
  bool Provisional() const { return !m_wanted.empty(); }
  // The wanted pages, handed over to be asked; the list is empty afterwards.
  std::vector<std::wstring> TakeWanted() { return std::exchange(m_wanted, {}); }

 private:
  std::vector<std::pair<std::wstring, std::optional<std::uint64_t>>> m_answers;
  std::vector<std::wstring> m_wanted;
};

}  // namespace client::settings

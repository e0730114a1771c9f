#include "tests/standin/categorisation_standin.h"

#include <algorithm>
#include <chrono>

#include "platform/text/codec.h"

namespace tests::standin {
namespace {

constexpr std::wstring_view kPrefix = L"RUV 1.0:";

std::wstring Unscramble(std::wstring_view text) {
  std::wstring out;
  for (wchar_t c : text) out.push_back(static_cast<wchar_t>(static_cast<char16_t>(255 - static_cast<int>(c))));
  return out;
}

bool Send(platform::tcp::TcpStream& stream, std::wstring_view text) {
  return stream.SendAll(platform::text::WideToUtf8(text));
}

bool Receive(platform::tcp::TcpStream& stream, std::wstring& text) {
  char buffer[4096];
  const long got = stream.Receive(buffer, sizeof(buffer));
  if (got <= 0) return false;
  text = platform::text::Utf8ToWide(std::string_view(buffer, static_cast<std::size_t>(got)));
  return true;
}

}  // namespace

CategorisationStandIn::~CategorisationStandIn() { Stop(); }

void CategorisationStandIn::AddMember(const std::wstring& user, const std::wstring& password) {
  std::lock_guard lock(m_lock);
  m_members[user] = password;
}

void CategorisationStandIn::SetCategory(const std::wstring& prefix, std::int64_t mask) {
  std::lock_guard lock(m_lock);
  m_categories[prefix] = mask;
}

void CategorisationStandIn::CloseAfterQueries(int count) {
  std::lock_guard lock(m_lock);
  m_closeAfter = count;
}

void CategorisationStandIn::OnLogLine(std::function<void(const std::wstring& line)> seen) {
  std::lock_guard lock(m_lock);
  m_logLineSeen = std::move(seen);
}

void CategorisationStandIn::OnQuery(std::function<void(const std::wstring& url, int linesWaiting)> seen) {
  std::lock_guard lock(m_lock);
  m_querySeen = std::move(seen);
}

void CategorisationStandIn::HoldLogAnswers(bool hold) {
  std::lock_guard lock(m_lock);
  m_holdLogAnswers = hold;
  m_changed.notify_all();
}

bool CategorisationStandIn::WaitForLateAnswers(int count) {
  std::unique_lock lock(m_lock);
  return m_changed.wait_for(lock, std::chrono::minutes(1), [&] { return m_lateAnswers >= count; });
}

void CategorisationStandIn::SetRawAnswer(const std::wstring& prefix, const std::wstring& answer) {
  std::lock_guard lock(m_lock);
  m_rawAnswers[prefix] = answer;
}

bool CategorisationStandIn::Start(std::uint16_t port) {
  if (m_listener.Listen(port, 16) != 0) return false;
  m_acceptor = std::thread([this] {
    for (;;) {
      platform::tcp::TcpStream stream = m_listener.Accept();
      if (!stream.Valid()) return;
      auto* owned = new platform::tcp::TcpStream(std::move(stream));
      std::lock_guard lock(m_lock);
      ++m_connections;
      m_open.push_back(owned);
      m_workers.emplace_back([this, owned] {
        Serve(*owned);
        std::lock_guard lock(m_lock);
        m_open.erase(std::find(m_open.begin(), m_open.end(), owned));
        delete owned;
      });
    }
  });
  return true;
}

void CategorisationStandIn::Stop() {
  HoldLogAnswers(false);
  m_listener.Shutdown();
  if (m_acceptor.joinable()) m_acceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(m_lock);
    for (platform::tcp::TcpStream* stream : m_open) stream->Shutdown();
    workers.swap(m_workers);
  }
  for (std::thread& worker : workers) worker.join();
  m_listener.Close();
}

std::wstring CategorisationStandIn::Answer(const std::wstring& url) const {
  for (const auto& [prefix, raw] : m_rawAnswers) {
    if (url.starts_with(prefix)) return raw;
  }
  std::size_t best = 0;
  std::int64_t mask = 0;
  for (const auto& [prefix, value] : m_categories) {
    if (url.starts_with(prefix) && prefix.size() >= best) {
      best = prefix.size();
      mask = value;
    }
  }
  return std::to_wstring(mask);
}

void CategorisationStandIn::Serve(platform::tcp::TcpStream& stream) {
  std::wstring text;
  if (!Send(stream, L"RUV 1.0 categorisation ready") || !Receive(stream, text)) return;
  if (!text.starts_with(std::wstring(kPrefix) + L"USER ")) return;
  const std::wstring user = Unscramble(std::wstring_view(text).substr(kPrefix.size() + 5));
  if (!Send(stream, L"+user") || !Receive(stream, text)) return;
  if (!text.starts_with(std::wstring(kPrefix) + L"PASS ")) return;
  const std::wstring password = Unscramble(std::wstring_view(text).substr(kPrefix.size() + 5));
  bool known;
  {
    std::lock_guard lock(m_lock);
    const auto it = m_members.find(user);
    known = it != m_members.end() && it->second == password;
  }
  if (!Send(stream, known ? L"+ok" : L"-refused") || !known) return;
  int queries = 0;
  while (Receive(stream, text)) {
    if (!text.starts_with(kPrefix)) return;
    const std::wstring body = text.substr(kPrefix.size());
    std::wstring answer;
    {
      std::unique_lock lock(m_lock);
      if (body.starts_with(L"LOG ")) {
        m_logLines.push_back(body.substr(4));
        if (m_logLineSeen) m_logLineSeen(m_logLines.back());
        answer = L"+logged";
        if (m_holdLogAnswers) {
          // The line waits for its answer until the hold ends or the client
          // gives it up (closes the connection).
          ++m_waitingLines;
          bool givenUp = false;
          while (m_holdLogAnswers && !givenUp) {
            m_changed.wait_for(lock, std::chrono::milliseconds(50));
            givenUp = stream.ReadableNow();
          }
          --m_waitingLines;
          lock.unlock();
          if (!givenUp) Send(stream, answer);
          lock.lock();
          ++m_lateAnswers;
          m_changed.notify_all();
          if (givenUp) return;
          continue;
        }
      } else {
        if (m_closeAfter < 0 || (m_closeAfter > 0 && queries >= m_closeAfter)) return;
        ++queries;
        m_queries.push_back(body);
        if (m_querySeen) m_querySeen(body, m_waitingLines);
        answer = Answer(body);
      }
    }
    if (!Send(stream, answer)) return;
  }
}

std::vector<std::wstring> CategorisationStandIn::Queries() const {
  std::lock_guard lock(m_lock);
  return m_queries;
}

std::vector<std::wstring> CategorisationStandIn::LogLines() const {
  std::lock_guard lock(m_lock);
  return m_logLines;
}

int CategorisationStandIn::Connections() const {
  std::lock_guard lock(m_lock);
  return m_connections;
}

}  // namespace tests::standin

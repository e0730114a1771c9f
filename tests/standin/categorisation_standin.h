// Our stand-in of the categorisation server, for tests and the demo: a TCP
// service on a loopback (or namespace) address that greets, takes the
// scrambled login of a known member, answers each query with the category
// mask of the longest matching URL prefix in its table (0 for none), and
// stores every "LOG" line.
//
// A test can make it close a connection after a number of queries, to show
// how the client recovers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/tcp/tcp_stream.h"

namespace tests::standin {

class CategorisationStandIn {
 public:
  CategorisationStandIn() = default;
  ~CategorisationStandIn();
  CategorisationStandIn(const CategorisationStandIn&) = delete;
  CategorisationStandIn& operator=(const CategorisationStandIn&) = delete;

  void AddMember(const std::wstring& user, const std::wstring& password);
  // Queries whose URL begins with `prefix` answer `mask`.
  void SetCategory(const std::wstring& prefix, std::int64_t mask);
  // Each connection is closed after this many queries (0: never; below 0:
  // at the first query, unanswered).
  void CloseAfterQueries(int count);
  // While held, a "LOG" line's answer waits until released or the client
  // closes its connection; released, the waiting answers go out late.
  void HoldLogAnswers(bool hold);
  // Waits until `count` late answers have been sent (or their connection
  // was found closed); false when that did not happen within a minute.
  bool WaitForLateAnswers(int count);
  // Queries whose URL begins with `prefix` get `answer` as it stands, not a
  // mask (an error text, say).
  void SetRawAnswer(const std::wstring& prefix, const std::wstring& answer);
  // Called with each "LOG" line as it comes, before its answer (set before
  // Start; on the connection's thread).
  void OnLogLine(std::function<void(const std::wstring& line)> seen);
  // Called with each query as it comes, and how many log lines wait for
  // their held answers meanwhile on connections the client keeps open.
  void OnQuery(std::function<void(const std::wstring& url, int linesWaiting)> seen);

  // Listens on 127.0.0.1 (0: a free port); false when the port is taken.
  bool Start(std::uint16_t port = 0);
  void Stop();
  std::uint16_t Port() const { return m_listener.Port(); }

  std::vector<std::wstring> Queries() const;
  std::vector<std::wstring> LogLines() const;
  int Connections() const;

 private:
  void Serve(platform::tcp::TcpStream& stream);
  std::wstring Answer(const std::wstring& url) const;

  mutable std::mutex m_lock;
  std::map<std::wstring, std::wstring> m_members;
  std::map<std::wstring, std::int64_t> m_categories;
  std::vector<std::wstring> m_queries;
  std::vector<std::wstring> m_logLines;
  int m_connections = 0;
  int m_closeAfter = 0;
  bool m_holdLogAnswers = false;
  int m_lateAnswers = 0;
  std::condition_variable m_changed;
  std::map<std::wstring, std::wstring> m_rawAnswers;
  std::function<void(const std::wstring& line)> m_logLineSeen;
  std::function<void(const std::wstring& url, int linesWaiting)> m_querySeen;
  int m_waitingLines = 0;
  std::vector<platform::tcp::TcpStream*> m_open;

  platform::tcp::TcpListener m_listener;
  std::thread m_acceptor;
  std::vector<std::thread> m_workers;
};

}  // namespace tests::standin

// Our stand-in of the maker's web service: HTTPS (or plain HTTP) on a loopback
// or network-namespace address, answering every web-service command in the
// field text the client reads, with the "|sid|" integrity code; serving files
// under "/downloads/"; serving the video site's public feed (one video, or a
// user's uploads, from the videos table); serving the denied page
// ("/ksd.php", naming the blocked site and the reason); and logging every
// request (route, command word, user agent, Content-Type and raw body) in its
// store and, when asked, in a file.
//
// Commands are one table from command word to handler. A scripted reply in
// the store replaces a command's response (and can spoil its sid), so that a
// test can have any answer it needs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tests/standin/standin_store.h"

namespace httplib {
class Server;
}

namespace tests::standin {

struct StandInOptions {
  std::string address = "127.0.0.1";
  int port = 0;  // 0: a free port
  bool plainHttp = false;
  std::filesystem::path certFile;
  std::filesystem::path keyFile;
  std::string serviceWord;      // the shared word of the integrity code
  std::filesystem::path logFile;  // empty: requests go to the store only
  // The categorisation server a login reply names; none when the port is 0.
  std::string agencyServer;
  int agencyPort = 0;
  // In-process tests only: called with each command word, on the server's
  // thread, once the request is logged and before it is answered, so that a
  // test can hold an answer until it lets it go.
  std::function<void(const std::string& command)> beforeCommand;
};

// True for a loopback address, or for any address when this process runs in
// a network namespace of its own (not the first process's).
bool IsPermittedAddress(const std::string& address);

// 32 lower-case hexadecimal digits.
std::string Md5Hex(const std::string& text);

// "|key|value<BR>\n".
std::string Field(const std::string& key, const std::string& value);

// Decodes a form body into its pairs, in order; "%XX" groups become their
// bytes, and a value whose bytes are not UTF-8 is read as Latin-1.
std::vector<std::pair<std::string, std::string>> ParseForm(const std::string& body);

class StandInService {
 public:
  StandInService(StandInStore& store, StandInOptions options);
  ~StandInService();
  StandInService(const StandInService&) = delete;
  StandInService& operator=(const StandInService&) = delete;

  // Binds and starts serving on a thread of its own. False, with `error`
  // set, for an address that is not permitted, a certificate that cannot be
  // loaded or a port that cannot be bound.
  bool Start(std::string* error);
  void Stop();
  int port() const { return m_port; }

  // The reply to one command (exposed for the tool's own checks and tests).
  std::string Answer(const std::string& command, const std::string& body);

 private:
  void Log(const LoggedRequest& request);

  StandInStore& m_store;
  StandInOptions m_options;
  std::unique_ptr<httplib::Server> m_server;
  std::thread m_thread;
  std::atomic<bool> m_listenEnded{false};
  std::mutex m_logLock;
  // Stalled feed answers wait here until Stop.
  std::mutex m_stallLock;
  std::condition_variable m_stallWake;
  bool m_stopping = false;
  int m_port = 0;
};

}  // namespace tests::standin

// CMailRelay: the frame of one relayed mail connection, shared by the POP3
// and SMTP relays. It connects to the requested server, relays the greeting,
// then reads the mail client's command lines one at a time (a pipelining
// client's remainder stays buffered) and hands each to the protocol's
// handler, which answers it from the server or locally. Every byte to and
// from either side is counted for the end report.
//
// The conversation goes in steps (Open, Step until it ends, Close), so that
// whoever runs it may put it aside while it waits for the mail client: a
// relay whose client is idle needs no thread (see CMailRelayScheduler).
// Run does all the steps on the calling thread. Stop may come from any
// thread: it shuts both connections down, so a step waiting on a peer ends
// at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/service/mail/mail_questions.h"
#include "core/service/mail/mail_reader.h"
#include "core/service/mail/mail_stream.h"
#include "platform/tcp/tcp_stream.h"

namespace core::service::mail {

// Receive sizes and line limits.
inline constexpr std::size_t kServerReceiveSize = 16 * 1024;
inline constexpr std::size_t kClientReceiveSize = 16 * 1024;
inline constexpr std::size_t kCommandBufferLimit = 999;     // the longest client line taken at all
inline constexpr std::size_t kServerLineLimit = 64 * 1024;  // a server reply line
inline constexpr std::size_t kServerReplyLimit = 64 * 1024;  // a whole SMTP reply

// One side of the relay: the stream it holds (none yet, or none any more),
// with the bytes counted that went each way. Nothing is sent on a side
// without a stream, and receiving there fails.
class CCountedStream : public IMailStream {
 public:
  void Reset(std::unique_ptr<IMailStream> stream) { m_stream = std::move(stream); }
  bool Valid() const { return m_stream != nullptr; }
  long Receive(char* buffer, std::size_t size) override;
  bool SendAll(std::string_view bytes) override;
  void Shutdown() override {
    if (m_stream) m_stream->Shutdown();
  }
  int Handle() const override { return m_stream ? m_stream->Handle() : -1; }
  int WaitDescriptor() const override { return m_stream ? m_stream->WaitDescriptor() : -1; }
  bool ReadableNow() const override { return m_stream && m_stream->ReadableNow(); }
  std::uint32_t Sent() const { return m_sent; }
  std::uint32_t Received() const { return m_received; }

 private:
  std::unique_ptr<IMailStream> m_stream;
  std::uint32_t m_sent = 0;
  std::uint32_t m_received = 0;
};

class CMailRelay {
 public:
  // `server`: the requested server from the kept record; none when no
  // record was found (the relay then ends without contacting any server).
  CMailRelay(std::string className, std::unique_ptr<IMailStream> client, IMailQuestions& questions,
             IMailConnector& connector, std::optional<platform::tcp::Destination> server);
  virtual ~CMailRelay();
  CMailRelay(const CMailRelay&) = delete;
  CMailRelay& operator=(const CMailRelay&) = delete;

  // Where the connection itself names its server (provider mode): called
  // by Open, on the thread that opens, with the client's side, before
  // anything is read from it; none ends the relay. Set before Open.
  using ServerNamer = std::function<std::optional<platform::tcp::Destination>(IMailStream& client)>;
  void NameServerBy(ServerNamer namer) { m_serverNamer = std::move(namer); }

  // Connects to the server and passes its greeting on; false when the
  // relay ends there (Close still follows).
  bool Open();
  // Handles the client's next command line (or the next part of a message
  // body); when none is buffered, takes what one receive brings first
  // (waiting for it only when nothing has come). False once the relay is
  // to end.
  bool Step();
  // The next Step needs no wait for the mail client: what it reads is
  // buffered already, or has arrived.
  bool Ready() const;
  // The server sent something while no answer was due (an "idle time-out"
  // line before it closes, or its close): passes it on; the relay ends
  // (an answer nobody asked for cannot be put in step with a command).
  void ServerSpoke();
  // The client sent nothing for `idle`: the relay ends (logged).
  void NoteIdle(std::chrono::milliseconds idle);
  // Writes the end report and ends both connections.
  void Close();
  // All of it on the calling thread, until the client quits or either side
  // ends.
  void Run();
  // Ends the conversation from any thread.
  void Stop();
  // Gives back buffers that hold nothing (before the relay waits long).
  void Compact();

  // The descriptors to wait on for the client's next bytes and for a
  // server that speaks out of turn; -1 where there is none to wait on (no
  // server any more once its side was ended: the client is then answered
  // here until it quits).
  int ClientDescriptor() const { return m_client.WaitDescriptor(); }
  int ServerDescriptor() const { return m_serverDropped ? -1 : m_server.WaitDescriptor(); }
  const std::string& ClassName() const { return m_className; }

  std::uint32_t ClientBytesReceived() const { return m_client.Received(); }
  std::uint32_t ClientBytesSent() const { return m_client.Sent(); }
  std::uint32_t ServerBytesReceived() const { return m_server.Received(); }
  std::uint32_t ServerBytesSent() const { return m_server.Sent(); }

 protected:
  // Reads and passes on the server's greeting; false ends the relay.
  virtual bool RelayGreeting() = 0;
  // Handles one client line (with its line end); false ends the relay.
  virtual bool HandleLine(const std::string& line) = 0;
  // What a client line over kCommandBufferLimit is answered.
  virtual std::string_view LineTooLongReply() const = 0;
  // The blocked flag of the end report.
  virtual bool TerminatedByParentalControl() const = 0;
  // A message body is being read from the client (SMTP's DATA): Step goes
  // to BodyStep instead of reading a command line.
  virtual bool InBody() const { return false; }
  virtual bool BodyStep() { return false; }

  // Lines of the core debug log; whether it writes is read once per client
  // command, so the bytes of a long answer are not formatted in vain.
  bool LogOn() const { return m_logOn; }
  void Log(const std::string& text) const;
  bool SendToClient(std::string_view bytes, std::string_view method);
  bool SendToServer(std::string_view bytes, std::string_view method, bool secret = false);
  // Closes the server's side for good (after a forced quit).
  void DropServer();
  bool ServerDropped() const { return m_serverDropped; }

  const std::string m_className;
  IMailQuestions& m_questions;
  CCountedStream m_client;
  CCountedStream m_server;
  CMailReader m_clientReader;
  CMailReader m_serverReader;

 private:
  bool EstablishServerCommunications();
  void Report();

  IMailConnector& m_connector;
  std::optional<platform::tcp::Destination> m_destination;
  ServerNamer m_serverNamer;
  std::mutex m_streamLock;  // which streams exist, against Stop
  bool m_logOn = false;
  bool m_opened = false;  // connected and greeted: Close reports
  bool m_serverDropped = false;
  int m_clientSocket = -1;
  int m_serverSocket = -1;
  std::atomic<bool> m_stopping{false};
};

}  // namespace core::service::mail

// The client's side of the request protocol: a filter's question arrives as
// "<id>!<body>~~!" and is answered "<reply>!<id>~~!" (reply first, as the
// core reads it). The framing itself is common/protocol's, shared with the
// asking end; this file chooses the request kind by the body's first three
// characters, takes each body apart and words the handler's answer.
//
// The handlers are a seam (RequestHandlers): the session's handlers in the
// program, a recording fake in tests. Dispatch holds no lock and keeps no
// state between messages.
#pragma once

#include <string>
#include <string_view>

namespace client::requests {

class RequestHandlers {
 public:
  virtual ~RequestHandlers() = default;
  // "AB:": true blocks. `program` is "<port>,<executable>".
  virtual bool CheckProgram(const std::wstring& program, const std::wstring& description) = 0;
  // "AR:": a program ran.
  virtual void RecordProgramRun(const std::wstring& description, const std::wstring& path) = 0;
  // "AF:": true blocks; `text` is the protocol number in decimal.
  virtual bool CheckProtocol(const std::wstring& text) = 0;
  // "EM:" questions.
  virtual bool GetEmailControlState() = 0;
  virtual bool IsBlockedEmailAccount(const std::wstring& account) = 0;
  virtual bool CheckEmailCorrespondent(const std::wstring& address, bool inbound) = 0;
  // "PX:": the whole body; the result is the reply body.
  virtual std::wstring ProcessExtended(const std::wstring& body) = 0;
  // Anything else: a URL check; a UrlCheckResult code, and extra text the
  // decision may append to the verdict (category marks).
  virtual int CheckSite(const std::wstring& url, std::wstring& extra) = 0;
};

// The handlers of the logged-in user's session (client/settings).
RequestHandlers& SessionRequestHandlers();

// The verdict word of a URL check's result code ("N allowx", "Y cat", ...);
// an unknown code reads as "Y nocat".
std::wstring_view UrlVerdictWord(int code);

// The reply body for a request body.
std::wstring DispatchRequest(std::wstring_view body, RequestHandlers& handlers);

// One extracted message (without its "~~!") to its framed answer. A message
// without "!" is answered all the same, with an empty id.
std::wstring ProcessRequest(std::wstring_view message, RequestHandlers& handlers);

// Answers every complete message at the front of `received`, in arrival
// order, appending each answer to `answers`; an incomplete tail stays in
// `received` for the next read. Returns how many were answered.
int ProcessReceived(std::wstring& received, std::wstring& answers, RequestHandlers& handlers);

}  // namespace client::requests

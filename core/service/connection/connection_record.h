// CConnectionRecord: what the core knows and decided about one TCP
// connection of the firewall engine: the engine's id, the Windows user (SID)
// and process that own it, the user's filter, and the verdict in force with
// its payload (the replacement stream for stream injection, or the address
// and port of a connection redirect), plus a POST body collected over
// several chunks.
//
// Records are shared (std::shared_ptr): the connection list, the callbacks
// that work on the record and the mail proxy that takes one over each hold a
// reference, so a record stays valid for whoever still uses it after the
// list let it go.
//
// Threads: the engine calls back on several threads at once, inbound and
// outbound chunks of one connection included, and other threads mark records
// (terminate, whitelist). Hence:
// - identity fields (m_id .. m_pFilter) are set before the record is shared
//   and only read afterwards;
// - verdict codes and flags are atomics, readable and writable anywhere;
// - texts and the POST body sit behind the record's own lock and are read
//   as copies.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/service/connection/http_framing.h"
#include "core/service/connection/net_action.h"
#include "core/service/connection/stream_buffer.h"

namespace core::service {

class CFilter;  // the user's filter (owned by the session manager)

// What each request that went out expects for an answer (AnswerKind),
// oldest first. A connection mostly has none or one outstanding, and every
// open connection has one of these: a std::deque takes over half a kilobyte
// even while empty, a vector nothing until the first request.
class OutstandingAnswers {
 public:
  void push_back(AnswerKind kind) { m_kinds.push_back(kind); }
  void pop_front() { m_kinds.erase(m_kinds.begin()); }
  bool empty() const { return m_kinds.empty(); }
  std::size_t size() const { return m_kinds.size(); }
  AnswerKind operator[](std::size_t i) const { return m_kinds[i]; }

 private:
  std::vector<AnswerKind> m_kinds;
};

// What the stream inspector follows of a connection's HTTP exchange: the
// requests as they come (the outbound callback's alone), the answers in
// flight, and an answer of our own that waits for them.
struct HttpExchange {
  HttpRequestFramer m_requests;  // outbound chunks only, one at a time

  std::mutex m_lock;  // everything below
  HttpResponseFramer m_responses;
  // Requests that went to the server and whose answer has not ended: for
  // each, what its answer is (with a body or not, a tunnel or upgrade).
  // Oldest first.
  OutstandingAnswers m_outstanding;
  bool m_sawRequest = false;    // a request went out: the answers are counted
  bool m_answerPending = false;  // m_answer goes in once m_outstanding is empty
  std::string m_answer;
  bool m_answered = false;  // our answer went in: the rest of the connection is dropped
  // Where answers end in the chunk being fed (the feed's own, kept so that
  // a connection's answers reuse one list instead of making one each).
  std::vector<std::size_t> m_answerEnds;
};

// Records are shared (ConnectionRecordPtr): a decision that goes on after
// its call returns holds the record through its job, and a part that keeps
// the record (the mail proxy) takes its own share.
class CConnectionRecord : public std::enable_shared_from_this<CConnectionRecord> {
 public:
  // Every string empty, every number 0, every flag false; type
  // CR_NotClassified and action NetAction_None.
  CConnectionRecord() = default;
  CConnectionRecord(const CConnectionRecord&) = delete;
  CConnectionRecord& operator=(const CConnectionRecord&) = delete;

  // ---- identity: set at creation, read-only once shared ----
  std::uint64_t m_id = 0;        // the engine's connection id; 0 when none
  std::wstring m_sid;            // owner's SID text; empty when unknown
  std::wstring m_address;        // remote address as text: dotted IPv4, or IPv6; empty when unknown
  std::uint16_t m_port = 0;      // remote port, host order
  std::wstring m_app;            // image path of the owning process
  std::uint64_t m_processId = 0;
  bool m_isSSL = false;          // the remote port was 443
  CFilter* m_pFilter = nullptr;  // not owned

  // ---- verdict codes and flags: any thread ----
  std::atomic<std::int32_t> m_type{CR_NotClassified};  // a ConnectionRecordType
  std::atomic<std::int32_t> m_action{NetAction_None};  // a NetAction
  std::atomic<std::uint16_t> m_redirectPort{0};        // host order
  std::atomic<std::uint64_t> m_postLength{0};          // body length the POST announced
  std::atomic<bool> m_monitored{false};
  std::atomic<bool> m_keepForMailProxy{false};  // the mail proxy takes the record after its redirect
  std::atomic<bool> m_alwaysAllow{false};       // every further request of the connection passes
  // The list that has the record under its id (CConnectionList), set and
  // cleared under that list's lock; null while it is in none.
  std::atomic<const void*> m_listedIn{nullptr};

  // ---- texts (copies, under the record's lock) ----
  std::string Url() const;   // URL of the request in hand, as the filter rebuilt it
  void SetUrl(std::string_view url);
  // SetUrl, and the URL's host as the site when the connection has none
  // yet, under one lock: the first request names the connection's site.
  void SetRequestUrl(std::string_view url);
  // `test` applied to the URL under the record's lock, with no copy made; it
  // must not take the record's lock again.
  template <typename Test>
  bool TestUrl(Test&& test) const {
    std::lock_guard guard(m_lock);
    return test(std::string_view(m_url));
  }
  std::string Site() const;  // the site: the first request URL's host, or the name a TLS hello asked for
  void SetSite(std::string_view site);
  std::string Item() const;    // what a monitored verdict matched
  std::string Reason() const;  // reason text of the verdict
  void SetReason(std::string_view reason);
  std::wstring RedirectAddress() const;  // the address of a connection redirect (IPv4 or IPv6 text)
  // The whole replacement stream for stream injection (for instance a
  // complete "302 Found" answer): exactly the bytes it was given.
  std::string RedirectStream() const;

  // ---- verdicts ----
  // None of them replaces NetAction_Terminate: a connection that was ended
  // stays ended whatever its filter decided meanwhile (a plain store to
  // m_action, as the whitelisting makes, still does).
  // m_action, m_type, item and reason; m_monitored becomes true.
  void SetMonitoredAction(std::int32_t action, std::int32_t type, std::string_view item, std::string_view reason);
  // m_action, m_type, the replacement stream, m_redirectPort and reason.
  void SetRedirectStream(std::int32_t action, std::int32_t type, std::string_view stream, std::uint16_t port,
                         std::string_view reason);
  // m_action = NetAction_Redirect, m_type, the redirect address,
  // m_redirectPort and reason.
  void SetConnectionRedirect(std::int32_t type, std::wstring_view address, std::uint16_t port,
                             std::string_view reason);

  // An answer of our own recorded for an earlier request (a redirect stream
  // of a web request or a safe search) no longer applies: a new request is
  // decided from scratch. Other verdicts stay.
  void ClearAnswer();
  // True when the verdict in force is an answer of our own for the request
  // in hand (see ClearAnswer).
  bool HasAnswer() const;

  // The HTTP exchange of the connection (the stream inspector's).
  HttpExchange& Http() { return m_http; }

  // ---- POST body ----
  // Read without the record's lock (a flag kept with the body).
  bool HasPostData() const { return m_hasPostData.load(std::memory_order_acquire); }
  // Keeps `body` as the body collected so far (replacing any before).
  void SetPostData(std::unique_ptr<CStreamBuffer> body);
  // Appends to the body; false when there is none (or it would overflow).
  bool AppendPostData(const std::uint8_t* bytes, std::size_t count);
  // Length of the body collected so far; 0 without one.
  std::uint64_t PostDataLength() const;
  // Hands the body over and clears it; null when there is none.
  std::unique_ptr<CStreamBuffer> TakePostData();

  // ---- descriptions for the debug log ----
  // "Original Address=<address>:<port>, Redirect Address=<redirect address>:<redirect port>"
  std::wstring DescribeRedirect() const;
  std::wstring TypeName() const;    // ConnectionRecordTypeName(m_type)
  std::wstring ActionName() const;  // NetActionName(m_action)
  // "Connection Record Dump: " and every field as "key=value,".
  std::wstring Dump() const;

 private:
  mutable std::mutex m_lock;
  std::string m_url;
  std::string m_site;
  std::string m_item;
  std::string m_reason;
  std::wstring m_redirectAddress;
  std::string m_redirectUrl;  // the replacement stream, despite its name
  std::unique_ptr<CStreamBuffer> m_postData;
  // Whether m_postData is set; changed with it, under the lock.
  std::atomic<bool> m_hasPostData{false};
  HttpExchange m_http;
};

using ConnectionRecordPtr = std::shared_ptr<CConnectionRecord>;

// A new, unlisted record with these fields set (the texts are taken over:
// a new connection's are made for it).
ConnectionRecordPtr CreateConnectionRecord(std::uint64_t id, std::wstring sid, std::wstring address,
                                           std::uint16_t port, std::wstring app, std::uint64_t processId,
                                           bool isSSL, CFilter* filter);

}  // namespace core::service

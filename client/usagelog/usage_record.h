// Usage records: one per decision the client takes for the logged-in member
// (a visited URL, a media page, a word on a page, a program, a protocol, an
// e-mail correspondent, an instant message, posted private data). The
// deciding code builds a record on its stack, hands it to
// Session_SubmitUsageLog (session_usage_log.h) and drops it when that returns; only the record's
// log line (FormatLine) outlives the call. The log readers rebuild records
// from lines with ParseUsageLogLine (usage_log_line.h).
//
// Every record is stamped at construction with the session's user name ("*"
// when nobody is logged in) and the client clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "client/usagelog/media_info.h"
#include "client/usagelog/url_record.h"

namespace client::usagelog {

enum UsageLogKind : std::int32_t {
  UsageLog_App = 0,
  UsageLog_Email = 1,
  UsageLog_IM = 2,
  UsageLog_Keyword = 3,
  UsageLog_Media = 4,
  UsageLog_Post = 5,
  UsageLog_Protocol = 6,
  UsageLog_URL = 7,
  UsageLog_None = 8,  // only while a record's base is being built
};

// Instant-messaging networks as the IM records number them.
enum IMNetwork : std::int32_t { IM_AIM = 0, IM_MSN = 1, IM_YIM = 2, IM_ICQ = 3 };

class CUsageLogRequest {
 public:
  virtual ~CUsageLogRequest() = default;

  // The record's log line, ending in one line feed. No other carriage
  // return or line feed is ever in it, whatever its fields hold.
  std::wstring FormatLine() const;

  UsageLogKind Kind() const { return m_kind; }
  std::wstring GetUserName() const { return m_userName; }
  std::int64_t Time() const { return m_time; }
  // The readers put back what the line says.
  void SetStamp(std::wstring userName, std::int64_t time);

  // A copy with every CR and LF made a blank.
  static std::wstring RemoveLineBreaks(const std::wstring& text);

 protected:
  explicit CUsageLogRequest(UsageLogKind kind);
  CUsageLogRequest(const CUsageLogRequest&) = default;
  CUsageLogRequest& operator=(const CUsageLogRequest&) = default;

  // The kind's line, without the final line feed.
  virtual std::wstring FormatBody() const = 0;

  std::wstring m_userName;
  std::int64_t m_time = 0;
  UsageLogKind m_kind = UsageLog_None;
};

class CUsageLogRequestApp : public CUsageLogRequest {
 public:
  // `program`: the "AB:" question's text (port, comma, program file), with
  // or without its "AB:".
  CUsageLogRequestApp(const std::wstring& program, const std::wstring& description, bool blocked);
  std::wstring m_program;
  std::wstring m_description;
  bool m_blocked;

 protected:
  std::wstring FormatBody() const override;
};

class CUsageLogRequestEmail : public CUsageLogRequest {
 public:
  CUsageLogRequestEmail();
  bool m_blocked = false;
  bool m_inbound = false;
  std::wstring m_address;

 protected:
  std::wstring FormatBody() const override;
};

class CUsageLogRequestIM : public CUsageLogRequest {
 public:
  // The message loses its leading blanks.
  CUsageLogRequestIM(bool inbound, std::int32_t network, const std::wstring& peer, const std::wstring& message);
  bool m_inbound;
  std::int32_t m_network;
  std::wstring m_message;
  std::wstring m_peer;

 protected:
  std::wstring FormatBody() const override;
};

// A bad or good word found on a page; the word itself is not logged.
class CUsageLogRequestKeyword : public CUsageLogRequest {
 public:
  CUsageLogRequestKeyword();
  CUrlRecord m_url;
  std::wstring m_word;
  bool m_blocked = false;  // a bad word

 protected:
  std::wstring FormatBody() const override;
};

class CUsageLogRequestMedia : public CUsageLogRequest {
 public:
  // No mask: an override decided ("ovr"). The details are kept in their log
  // form (CMediaInfo::EscapeForLog).
  CUsageLogRequestMedia(const CUrlRecord& url, bool blocked, std::optional<std::uint64_t> mask,
                        const CMediaInfo& media);
  CUrlRecord m_url;
  bool m_blocked;
  std::uint64_t m_mask;
  std::wstring m_maskText;
  CMediaInfo m_media;

 protected:
  std::wstring FormatBody() const override;
};

class CUsageLogRequestPost : public CUsageLogRequest {
 public:
  // `keyword`: the private-data item found in `data`, the posted text.
  CUsageLogRequestPost(const CUrlRecord& url, const std::wstring& keyword, const std::wstring& data);
  CUrlRecord m_url;
  std::wstring m_data;
  std::wstring m_keyword;

 protected:
  std::wstring FormatBody() const override;
};

class CUsageLogRequestProtocol : public CUsageLogRequest {
 public:
  CUsageLogRequestProtocol(const std::wstring& name, bool blocked);
  std::wstring m_name;
  bool m_blocked;

 protected:
  std::wstring FormatBody() const override;
};

class CUsageLogRequestURL : public CUsageLogRequest {
 public:
  // No mask: an override or the video-site rule decided ("ovr").
  CUsageLogRequestURL(CUrlRecord url, bool blocked, std::optional<std::uint64_t> mask);
  CUrlRecord m_url;
  bool m_blocked;
  std::uint64_t m_mask;
  std::wstring m_maskText;

 protected:
  std::wstring FormatBody() const override;
};

// While one lives, records built on this thread take its user name and time
// rather than the session's and the clock's: the log readers rebuild records
// from lines without asking the session.
class ScopedRecordStamp {
 public:
  ScopedRecordStamp(std::wstring userName, std::int64_t time);
  ~ScopedRecordStamp();
  ScopedRecordStamp(const ScopedRecordStamp&) = delete;
  ScopedRecordStamp& operator=(const ScopedRecordStamp&) = delete;

 private:
  friend class CUsageLogRequest;
  std::wstring m_userName;
  std::int64_t m_time;
  ScopedRecordStamp* m_outer;
};

// The network's name in a log line; "???" for an unknown one.
std::wstring IMNetworkName(std::int32_t network);
// The page as the URL, keyword and post lines write it: the raw text with
// its host in Unicode ("xn--" labels decoded).
std::wstring FormatLogURL(const CUrlRecord& url);

}  // namespace client::usagelog

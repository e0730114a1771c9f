#include "core/service/connection/connection_record.h"

#include <utility>

#include "core/service/helpers/core_text.h"
#include "core/service/helpers/core_url.h"

namespace core::service {

std::string CConnectionRecord::Url() const {
  std::lock_guard guard(m_lock);
  return m_url;
}

void CConnectionRecord::SetUrl(std::string_view url) {
  std::lock_guard guard(m_lock);
  m_url.assign(url);
}

void CConnectionRecord::SetRequestUrl(std::string_view url) {
  std::lock_guard guard(m_lock);
  m_url.assign(url);
  if (m_site.empty()) m_site = GetUrlHost(url);
}

std::string CConnectionRecord::Site() const {
  std::lock_guard guard(m_lock);
  return m_site;
}

void CConnectionRecord::SetSite(std::string_view site) {
  std::lock_guard guard(m_lock);
  m_site.assign(site);
}

std::string CConnectionRecord::Item() const {
  std::lock_guard guard(m_lock);
  return m_item;
}

std::string CConnectionRecord::Reason() const {
  std::lock_guard guard(m_lock);
  return m_reason;
}

void CConnectionRecord::SetReason(std::string_view reason) {
  std::lock_guard guard(m_lock);
  m_reason.assign(reason);
}

std::wstring CConnectionRecord::RedirectAddress() const {
  std::lock_guard guard(m_lock);
  return m_redirectAddress;
}

std::string CConnectionRecord::RedirectStream() const {
  std::lock_guard guard(m_lock);
  return m_redirectUrl;
}

namespace {

// The filter decides without any lock while the request pipe may end the
// user's connections or block the process; a verdict reached meanwhile must
// not undo that, or the connection would go on as if never ended.
void StoreVerdict(std::atomic<std::int32_t>& action, std::int32_t verdict) {
  std::int32_t current = action.load();
  while (current != NetAction_Terminate && !action.compare_exchange_weak(current, verdict)) {
  }
}

}  // namespace

namespace {

bool IsAnswerType(std::int32_t type) { return type == CR_WebRequest || type == CR_SafeSearch; }

}  // namespace

void CConnectionRecord::ClearAnswer() {
  if (!IsAnswerType(m_type.load())) return;
  std::int32_t current = m_action.load();
  while ((current == NetAction_Redirect || current == NetAction_BlockAndReset) &&
         !m_action.compare_exchange_weak(current, NetAction_None)) {
  }
}

bool CConnectionRecord::HasAnswer() const {
  return IsAnswerType(m_type.load()) && m_action.load() == NetAction_Redirect;
}

// In each setter the payload is stored before the action, so a thread that
// sees the new action finds its payload in place.
void CConnectionRecord::SetMonitoredAction(std::int32_t action, std::int32_t type, std::string_view item,
                                           std::string_view reason) {
  {
    std::lock_guard guard(m_lock);
    m_item.assign(item);
    m_reason.assign(reason);
  }
  m_type = type;
  m_monitored = true;
  StoreVerdict(m_action, action);
}

void CConnectionRecord::SetRedirectStream(std::int32_t action, std::int32_t type, std::string_view stream,
                                          std::uint16_t port, std::string_view reason) {
  {
    std::lock_guard guard(m_lock);
    m_redirectUrl.assign(stream);
    m_reason.assign(reason);
  }
  m_redirectPort = port;
  m_type = type;
  StoreVerdict(m_action, action);
}

void CConnectionRecord::SetConnectionRedirect(std::int32_t type, std::wstring_view address, std::uint16_t port,
                                              std::string_view reason) {
  {
    std::lock_guard guard(m_lock);
    m_redirectAddress.assign(address);
    m_reason.assign(reason);
  }
  m_redirectPort = port;
  m_type = type;
  StoreVerdict(m_action, NetAction_Redirect);
}

void CConnectionRecord::SetPostData(std::unique_ptr<CStreamBuffer> body) {
  std::unique_ptr<CStreamBuffer> old;
  std::lock_guard guard(m_lock);
  old.swap(m_postData);
  m_postData = std::move(body);
  m_hasPostData.store(m_postData != nullptr, std::memory_order_release);
}

bool CConnectionRecord::AppendPostData(const std::uint8_t* bytes, std::size_t count) {
  std::lock_guard guard(m_lock);
  return m_postData != nullptr && m_postData->Append(bytes, count);
}

std::uint64_t CConnectionRecord::PostDataLength() const {
  std::lock_guard guard(m_lock);
  return m_postData ? m_postData->length() : 0;
}

std::unique_ptr<CStreamBuffer> CConnectionRecord::TakePostData() {
  std::lock_guard guard(m_lock);
  m_hasPostData.store(false, std::memory_order_release);
  return std::move(m_postData);
}

std::wstring CConnectionRecord::DescribeRedirect() const {
  return L"Original Address=" + FormatAddressPort(m_address, m_port) + L", Redirect Address=" +
         FormatAddressPort(RedirectAddress(), m_redirectPort.load());
}

std::wstring CConnectionRecord::TypeName() const { return ConnectionRecordTypeName(m_type.load()); }

std::wstring CConnectionRecord::ActionName() const { return NetActionName(m_action.load()); }

std::wstring CConnectionRecord::Dump() const {
  auto yesNo = [](bool flag) { return flag ? L"yes" : L"no"; };
  // Numbers are written signed, as the log's readers have always seen them.
  auto number = [](std::uint64_t value) { return static_cast<std::int64_t>(value); };

  std::wstring dump = L"Connection Record Dump: ";
  dump += FormatDumpFieldNumber(L"id", number(m_id));
  dump += FormatDumpField(L"sid", m_sid);
  dump += FormatDumpField(L"address", m_address);
  dump += FormatDumpFieldNumber(L"port", m_port);
  std::lock_guard guard(m_lock);
  dump += FormatDumpFieldNarrow(L"url", m_url);
  dump += FormatDumpFieldNarrow(L"site", m_site);
  dump += FormatDumpField(L"app", m_app);
  dump += FormatDumpField(L"type", TypeName());
  dump += FormatDumpField(L"action", ActionName());
  dump += FormatDumpFieldNarrow(L"item", m_item);
  dump += FormatDumpFieldNarrow(L"reason", m_reason);
  dump += FormatDumpField(L"redirect addr", m_redirectAddress);
  dump += FormatDumpFieldNarrow(L"redirect url", m_redirectUrl);
  dump += FormatDumpFieldNumber(L"redirect port", m_redirectPort.load());
  if (m_postData) dump += FormatDumpFieldNarrow(L"post", m_postData->GetText());
  dump += FormatDumpFieldNumber(L"post-length", number(m_postLength.load()));
  dump += FormatDumpField(L"isSSL", yesNo(m_isSSL));
  dump += FormatDumpField(L"monitored", yesNo(m_monitored.load()));
  dump += FormatDumpField(L"filter", m_pFilter != nullptr ? L"OK" : L"NULL");
  return dump;
}

ConnectionRecordPtr CreateConnectionRecord(std::uint64_t id, std::wstring sid, std::wstring address,
                                           std::uint16_t port, std::wstring app, std::uint64_t processId,
                                           bool isSSL, CFilter* filter) {
  auto record = std::make_shared<CConnectionRecord>();
  record->m_id = id;
  record->m_sid = std::move(sid);
  record->m_address = std::move(address);
  record->m_port = port;
  record->m_app = std::move(app);
  record->m_processId = processId;
  record->m_isSSL = isSSL;
  record->m_pFilter = filter;
  return record;
}

}  // namespace core::service

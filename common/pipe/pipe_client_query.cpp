#include "common/pipe/pipe_client_query.h"

#include <utility>

CPipeClientQuery::CPipeClientQuery() : CPipeClientQuery(0, std::wstring(), std::wstring()) {}

CPipeClientQuery::CPipeClientQuery(std::wstring request)
    : CPipeClientQuery(0, std::wstring(), std::move(request)) {}

CPipeClientQuery::CPipeClientQuery(LONGLONG connectionId, std::wstring caller, std::wstring request)
    : m_caller(std::move(caller)), m_request(std::move(request)), m_connectionId(connectionId) {}

std::wstring CPipeClientQuery::Response() const {
  std::lock_guard lock(m_responseLock);
  return m_response;
}

void CPipeClientQuery::SetResponse(std::wstring response) {
  std::lock_guard lock(m_responseLock);
  m_response = std::move(response);
}

std::wstring CPipeClientQuery::ToString() const {
  std::wstring text = L"CPipeClientQuery: caller=";
  text += m_caller;
  text += L" request=";
  text += m_request;
  text += L" response=";
  text += Response();
  text += L" connectionid=";
  text += std::to_wstring(m_connectionId);
  text += L"ClientStatus=";
  text += PipeClientStatusText(Status());
  return text;
}

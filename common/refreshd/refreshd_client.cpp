#include "common/refreshd/refreshd_client.h"

#include "common/refreshd/refreshd_names.h"

namespace common::refreshd {

namespace {

void AppendField(std::wstring& text, const wchar_t* name, const std::wstring& value) {
  text += L'|';
  text += name;
  text += L'|';
  text += value;
  text += L"<BR>";
}

}  // namespace

ITunesControls DefaultITunesControls(std::int32_t adminFlags, std::int32_t moviesLimit, std::int32_t tvShowsLimit,
                                     std::int32_t gamesLimit) {
  return {kITunesKey, kITunesDefaultsKey, kITunesUserSubkey, adminFlags, moviesLimit, tvShowsLimit, gamesLimit};
}

std::wstring BuildITunesControlsRequest(const ITunesControls& controls) {
  std::wstring text = std::wstring(kITunesWord) + L" ";
  AppendField(text, L"RegKey", controls.regKey);
  AppendField(text, L"RegKeyPC", controls.regKeyPC);
  AppendField(text, L"RegKeyPCName", controls.regKeyPCName);
  AppendField(text, L"AdminFlags", std::to_wstring(controls.adminFlags));
  AppendField(text, L"AdminMoviesLimit", std::to_wstring(controls.moviesLimit));
  AppendField(text, L"AdminTVShowsLimit", std::to_wstring(controls.tvShowsLimit));
  AppendField(text, L"AdminGamesLimit", std::to_wstring(controls.gamesLimit));
  return text;
}

CRefreshdClient::CRefreshdClient() : CNamedPipeClient(kUpdatePipeName) {}

CRefreshdClient::~CRefreshdClient() = default;

PipeClientStatus CRefreshdClient::SendUpdateRequest() { return Send(kUpdateWord); }

void CRefreshdClient::PostUpdateRequest() { AskAsync(kUpdateWord, [](PipeClientStatus, std::wstring) {}); }

PipeClientStatus CRefreshdClient::SendITunesControlsRequest(const ITunesControls& controls) {
  return Send(BuildITunesControlsRequest(controls));
}

void CRefreshdClient::PostITunesControlsRequest(const ITunesControls& controls) {
  AskAsync(BuildITunesControlsRequest(controls), [](PipeClientStatus, std::wstring) {});
}

PipeClientStatus CRefreshdClient::SendServiceRequest() { return Send(kServiceRequest); }

}  // namespace common::refreshd

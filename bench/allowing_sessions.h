// The core's stream inspector for benchmarks of the road, over one member's
// session logged in through a scripted client that allows everything, so a
// benchmark measures the core's own work on each connection and not a
// member's rules.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/service/filter/filter.h"
#include "core/service/filter/testing/scripted_client_questions.h"
#include "core/service/session/session_manager.h"
#include "core/service/streams/stream_callbacks.h"

namespace bench {

// What a member's filter may have beyond the defaults.
struct AllowingParts {
  // "PX:categorizessl" answered yes: her encrypted sites are asked about by
  // their names and their servers' certificates.
  bool categorizeSsl = false;
  // Her certificate names; empty: the service's own.
  std::function<std::unique_ptr<core::service::SSLSiteIdentity>()> sites;
};

// A session manager with `uid`'s session open; every filter it makes asks
// a client that answers the state, login and connect questions as a
// logged-in member's would and lets every site through.
inline std::shared_ptr<core::service::CSessionManager> AllowingSessions(std::uint32_t uid,
                                                                         AllowingParts extra = {}) {
  using namespace core::service;
  auto sessions = std::make_shared<CSessionManager>([extra](std::wstring_view sid) {
    auto client = std::make_unique<CScriptedClientQuestions>();
    client->AnswerExact(L"PX:getclientstate", L"65540");
    client->AnswerExact(L"PX:queryautologin", L"PX:Y");
    client->AnswerPrefix(L"AR:", L"AR:ok");
    client->AnswerPrefix(L"AB:", L"AB:N");
    client->AnswerExact(L"PX:categorizessl", extra.categorizeSsl ? L"PX:Y" : L"PX:N");
    client->AnswerExact(L"EM:?,", L"EM:N");
    client->AnswerExact(L"PX:packetrules", L"0");
    client->AnswerExact(L"PX:packetwatch", L"0");
    client->SetDefault(L"N allowx#");
    FilterParts parts;
    parts.client = std::move(client);
    if (extra.sites) parts.sites = extra.sites();
    return std::make_unique<CFilter>(sid, std::move(parts));
  });
  sessions->CreateWindowsSession(L"bench", L"S-1-22-1-" + std::to_wstring(uid), 1, LogonType_Interactive);
  return sessions;
}

// The core's stream inspector over AllowingSessions(uid, extra).
inline std::unique_ptr<core::service::CStreamInspector> AllowingInspector(std::uint32_t uid,
                                                                          AllowingParts extra = {}) {
  core::service::StreamInspectorParts parts;
  parts.sessions = [sessions = AllowingSessions(uid, std::move(extra))] { return sessions; };
  return std::make_unique<core::service::CStreamInspector>(std::move(parts));
}

}  // namespace bench

// CRefreshdClient: the client of the update service's pipe. Its owner
// creates it, starts it (Start), sends requests and stops it (Stop) before
// deleting it; each owner keeps its own, so no two threads share one.
//
// The three requests of the service have a sender each. The service
// answers "ACK" whatever happened, and it answers "UPDATE" only once the
// installer has ended, long after a caller stops waiting (a waited send then
// ends NoReceive after the pipe client's limit, the request delivered). The
// Post forms return at once: the request goes out on the client's own
// exchange loop, and a Stop before it has reached the service drops it, so
// they suit owners that live on (the session's update manager, the
// media-player settings); a worker about to end sends and waits.
#pragma once

#include <cstdint>
#include <string>

#include "common/pipe/named_pipe_client.h"

namespace common::refreshd {

// The values the media player's parental controls are set to.
struct ITunesControls {
  std::wstring regKey;
  std::wstring regKeyPC;
  std::wstring regKeyPCName;
  std::int32_t adminFlags = 0;
  std::int32_t moviesLimit = 0;
  std::int32_t tvShowsLimit = 0;
  std::int32_t gamesLimit = 0;
};

// The controls with the player's own three keys filled in.
ITunesControls DefaultITunesControls(std::int32_t adminFlags, std::int32_t moviesLimit, std::int32_t tvShowsLimit,
                                     std::int32_t gamesLimit);

// "ITUNES |RegKey|...<BR>|RegKeyPC|...<BR>|RegKeyPCName|...<BR>" followed by
// the four numbers in decimal, each as "|Name|n<BR>".
std::wstring BuildITunesControlsRequest(const ITunesControls& controls);

class CRefreshdClient : public CNamedPipeClient {
 public:
  CRefreshdClient();
  ~CRefreshdClient() override;

  // "UPDATE": asks the service to run the package the client recorded under
  // UpdateFile. The pipe status (the reply is not looked at).
  PipeClientStatus SendUpdateRequest();
  void PostUpdateRequest();
  // "ITUNES ...": asks the service to write the player's controls. The pipe
  // status (the reply is not looked at).
  PipeClientStatus SendITunesControlsRequest(const ITunesControls& controls);
  void PostITunesControlsRequest(const ITunesControls& controls);
  // "SERVICE ": asks the service to start the filtering core, waiting for
  // the answer (up to the pipe client's limit). The pipe status.
  PipeClientStatus SendServiceRequest();
};

}  // namespace common::refreshd

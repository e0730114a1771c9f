// The client's requests to the update service, which runs with system
// rights. Every request is fire-and-forget: the call hands the text over and
// returns at once, nobody waits for the service's "ACK", so a caller may
// send while it holds the session lock. The client program installs the
// update service's pipe client here at start; until then a request is
// logged and dropped.
#pragma once

#include <memory>
#include <string>

namespace client::settings {

class IUpdateServiceRequests {
 public:
  virtual ~IUpdateServiceRequests() = default;
  // "ITUNES ...": the media player's parental-control values to write into
  // its machine-wide keys.
  virtual void SendMediaPlayerControls(const std::wstring& request) = 0;
};

// The default: logs each request and drops it.
class CDroppedUpdateServiceRequests : public IUpdateServiceRequests {
 public:
  void SendMediaPlayerControls(const std::wstring& request) override;
};

// Null restores the default. Any thread.
void SetUpdateServiceRequests(std::shared_ptr<IUpdateServiceRequests> requests);
std::shared_ptr<IUpdateServiceRequests> GetUpdateServiceRequests();

}  // namespace client::settings

// The few extended ("PX:") commands the core asks of every client before it
// decides a user's traffic: the client state, whether the user is logged in
// automatically, the SSL rule and the packet rules and watches. The other
// commands answer "PX:req-unknown" until the client's windows come. While
// filtering is disabled every command answers "PX:ok".
#pragma once

#include <functional>
#include <string>

namespace client::requests {

struct ExtendedCommandHooks {
  // The application's ClientState code; default: logged out (65537).
  std::function<int()> clientState;
  // True when the client logs the user in by itself; default: false.
  std::function<bool()> autoLogin;
};
// Set once at start, before requests are answered.
void SetExtendedCommandHooks(ExtendedCommandHooks hooks);

// The reply to an extended command's body ("PX:...").
std::wstring ProcessExtended(const std::wstring& body);

}  // namespace client::requests

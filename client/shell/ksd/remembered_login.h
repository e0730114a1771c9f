// The automatic login of a client without windows: the login remembered
// for this user (the credential store's saved profile) at the web service.
// Kept apart from the core binding's code: the settings' registry writer
// and the core library's registry handler are different interfaces under
// one name, and no file may see both.
#pragma once

#include <string>

namespace client::shell {

enum class RememberedLogin { LoggedIn, NothingRemembered, Refused };

// Logs in with the remembered login; `user` gets the name, `why` the
// refusal's text.
RememberedLogin LoginWithRememberedProfile(std::wstring& user, std::wstring& why);

}  // namespace client::shell

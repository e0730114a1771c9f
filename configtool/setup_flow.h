// One run of the configuration tool: the start-menu link, or one request to
// the member's client. The client is reached over its request port when the
// socket filter is installed (value "1" under HKLM
// "SOFTWARE\Brackwater\GUID"), otherwise over its listener pipe
// (listener_pipe_link.h). A client that cannot be started or reached gets
// the start-failure box, or a box with the real cause where it is known (no
// session has the console); an unanswered request is only logged. Root is
// no family member: run as root the tool starts no client for itself, says
// so and ends.
#pragma once

#include <string>

#include "configtool/client_port_connection.h"
#include "configtool/setup_command.h"

namespace configtool {

// The exit code: 1 when "-createshortcut" made or found the link, 0
// otherwise (failures included).
int RunSetup(const SetupCommand& command, ClientPortConnection::Options options = {});

// The start-failure box: strings 862 (text) and 863 (caption) of the
// bundle of the Locale setting, each with the product name; without that
// bundle, the built-in texts; a bundle without string 862 shows nothing.
void ShowStartFailure();

// The boxes with the cause where the start-failure box would blame the
// installation: root runs the tool, or no session has the console.
void ShowRootRefusal();
void ShowNoConsoleSession();

// The start-menu link through the toast bridge, named by string 776 of the
// bundle of the chosen language; 1 when written or there already.
int CreateToastShortcut();

}  // namespace configtool

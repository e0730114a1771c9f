// The kssettings command, in a library so that tests run it in-process.
//
//   kssettings USER PASSWORD QUESTION...
//
// Each question is asked through the session facade and printed with the
// reply the filters would get: "AB:port,program", "AF:number", "EM:?",
// "EM:ACC,account", "EM:MSG,address text", "PX:fetchbadwords",
// "PX:fetchprivacydata", "PX:packetrules", any other text is a URL. The
// question "logout" ends the session, so the questions after it get the
// default profile's answers; "time" runs the time-limit check and prints the
// time left, "wait:SECONDS" lets that many seconds pass. Returns 0, or 2 for bad arguments and 1 when the
// login fails.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace tools::kssettings {

int RunKsSettings(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The reply word of a URL check result ("N allowx", "Y ovr", ...).
std::string UrlReplyWord(int result);

}  // namespace tools::kssettings

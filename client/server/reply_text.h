// The reply text of a web-service command as the client reads it from the
// response body: carriage returns dropped, every line (the piece after the
// last line feed included, even when empty) decoded from UTF-8 and followed
// by one line feed. An empty body is thus one line feed, which is not an
// empty reply.
#pragma once

#include <string>
#include <string_view>

namespace client::server {

std::wstring ReplyTextFromBody(std::string_view body);

}  // namespace client::server

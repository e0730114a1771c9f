#include "client/server/reply_text.h"

#include "platform/text/codec.h"

namespace client::server {

std::wstring ReplyTextFromBody(std::string_view body) {
  std::wstring reply;
  std::string line;
  auto flush = [&] {
    reply += platform::text::Utf8ToWide(line);
    reply.push_back(L'\n');
    line.clear();
  };
  for (char c : body) {
    if (c == '\r') continue;
    if (c == '\n') {
      flush();
    } else {
      line.push_back(c);
    }
  }
  flush();
  return reply;
}

}  // namespace client::server

// What the "res" scheme of the client's HTML view answers for one address:
// a page of the resource bundle and its MIME type.
#pragma once

#include <string>

namespace platform::ui {

struct ResPage {
  std::string bytes;
  std::string mimeType;
};

}  // namespace platform::ui

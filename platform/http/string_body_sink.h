// A body sink that keeps the whole body in memory, up to a limit. A body that
// would pass the limit stops the transfer, so an endless or hostile reply
// cannot exhaust memory.
#pragma once

#include <cstddef>
#include <string>

#include "platform/http/transfer_types.h"

namespace platform::http {

class StringBodySink : public BodySink {
 public:
  explicit StringBodySink(std::size_t maxBytes) : m_maxBytes(maxBytes) {}

  bool Begin(int /*status*/) override { return true; }
  bool Write(const char* data, std::size_t size) override {
    if (m_body.size() + size > m_maxBytes) return false;
    m_body.append(data, size);
    return true;
  }
  const std::string& body() const { return m_body; }

 private:
  std::size_t m_maxBytes;
  std::string m_body;
};

}  // namespace platform::http

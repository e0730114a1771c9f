// The error that the XML wrapper, its searches and the XSLT renderer raise
// when a call into the XML parser fails, as the callers of these classes
// expect: an exception that carries the result code and names the failing
// operation. Callers that handle parser failures catch this type and nothing
// broader.
#pragma once

#include <stdexcept>
#include <string>

#include "platform/base/win_types.h"

namespace common::xml {

class XmlComError : public std::runtime_error {
 public:
  XmlComError(HRESULT code, const char* operation);

  // The result code: E_POINTER (0x80004003) for a missing document or an
  // empty handle, E_FAIL for a call the parser refused.
  HRESULT Error() const noexcept { return m_code; }
  // The operation that failed ("createElement", "appendChild", ...).
  const std::string& Operation() const noexcept { return m_operation; }

 private:
  HRESULT m_code;
  std::string m_operation;
};

}  // namespace common::xml

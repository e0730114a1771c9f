#include "common/xml/xml_com_error.h"

#include "platform/text/wformat.h"

namespace common::xml {

XmlComError::XmlComError(HRESULT code, const char* operation)
    : std::runtime_error(platform::text::FormatA("XML parser call %s failed: 0x%08X", operation, code)),
      m_code(code),
      m_operation(operation) {}

}  // namespace common::xml

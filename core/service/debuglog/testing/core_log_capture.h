// The core's debug log on, into a fresh file, for as long as a test holds
// this; what it wrote is read back. Logging is off again afterwards.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/service/debuglog/core_debug_log.h"
#include "core/service/helpers/core_registry.h"
#include "platform/folders/known_folders.h"

namespace core::service::testing {

class CoreLogCapture {
 public:
  CoreLogCapture() : m_file(CoreDebugLogPath(platform::folders::CurrentUid())) {
    std::filesystem::create_directories(m_file.parent_path());
    // The process's log may hold the old file open.
    CCoreDebugLog::DestroyInstance();
    std::error_code ignored;
    std::filesystem::remove(m_file, ignored);
    WriteRegistryDWORD(kCoreLoggingKey, kCoreLogLevelValue, 1);
    CCoreDebugLog::Create();
  }
  ~CoreLogCapture() {
    CCoreDebugLog::DestroyInstance();
    WriteRegistryDWORD(kCoreLoggingKey, kCoreLogLevelValue, 0);
  }
  CoreLogCapture(const CoreLogCapture&) = delete;
  CoreLogCapture& operator=(const CoreLogCapture&) = delete;

  std::string Text() const {
    std::ifstream in(m_file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // How often `part` stands in the log.
  std::size_t Count(const std::string& part) const {
    const std::string text = Text();
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
  }

 private:
  std::filesystem::path m_file;
};

}  // namespace core::service::testing

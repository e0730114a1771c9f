#include "platform/debug/output_debug_string.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/text/codec.h"

namespace platform::debug {
namespace {

std::mutex g_captureMutex;
DebugOutputCapture* g_capture = nullptr;

bool ToStandardError() {
  const char* v = std::getenv(kDebugOutputVariable);
  return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

std::string ProgramName() {
  const char* name = program_invocation_short_name;
  return name != nullptr ? std::string(name) : std::string("?");
}

void WriteOut(std::wstring_view text) {
  if (!text.empty() && text.back() == L'\n') text.remove_suffix(1);
  const std::string utf8 = platform::text::WideToUtf8(text);
  if (ToStandardError()) {
    // One write per text, so that texts of several threads do not interleave.
    std::string line = "[debug] " + ProgramName() + "[" + std::to_string(getpid()) + "]: " + utf8 + "\n";
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(STDERR_FILENO, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    return;
  }
  syslog(LOG_USER | LOG_DEBUG, "%s", utf8.c_str());
}

void Deliver(std::wstring_view text) {
  {
    std::lock_guard<std::mutex> lock(g_captureMutex);
    if (g_capture != nullptr) {
      g_capture->Add(text);
      return;
    }
  }
  WriteOut(text);
}

}  // namespace

DebugOutputCapture::DebugOutputCapture() {
  std::lock_guard<std::mutex> lock(g_captureMutex);
  m_previous = g_capture;
  g_capture = this;
}

DebugOutputCapture::~DebugOutputCapture() {
  std::lock_guard<std::mutex> lock(g_captureMutex);
  if (g_capture == this) g_capture = m_previous;
}

std::vector<std::wstring> DebugOutputCapture::Texts() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_texts;
}

void DebugOutputCapture::Add(std::wstring_view text) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_texts.emplace_back(text);
}

}  // namespace platform::debug

void OutputDebugStringW(const wchar_t* text) {
  platform::debug::Deliver(text != nullptr ? std::wstring_view(text) : std::wstring_view());
}

void OutputDebugStringA(const char* text) {
  const std::wstring wide =
      platform::text::Cp1252ToWide(text != nullptr ? std::string_view(text) : std::string_view());
  platform::debug::Deliver(wide);
}

// The reset tool's diagnostic logger: UTF-16LE lines appended to a small ring
// of numbered files ("<program>[_<suffix>]NNN.log") under the common
// application-data folder's "Norvane/NVLOGS", filtered by severity, with its
// settings read from two protected "log.ini" files (the common one and the
// log's own, which has the last word).
//
// CNvLog is the interface callers hold; the object lives by reference count
// and deletes itself at the last Release. Nothing here throws or shows
// anything: failures are returned codes, or silence for the severity methods.
#pragma once

#include <atomic>
#include <cstdarg>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/win_types.h"

namespace platform {
class NamedMutex;
}

namespace resettool {

class LogFileHandle;

inline constexpr DWORD kErrorLogAlreadyOpen = 20001;
inline constexpr DWORD kErrorLogNotOpen = 20002;

inline constexpr DWORD kDefaultMaxSize = 153600;
inline constexpr DWORD kDefaultMaxEntries = 3;
inline constexpr DWORD kDefaultSeverity = 3;
inline constexpr DWORD kDefaultOptions = 16;
inline constexpr std::size_t kLogMessageBytes = 4160;
inline constexpr DWORD kLogMutexWaitMs = 7000;
inline constexpr const char* kLogMutexSuffix = "CAD0E02E86CD4436B6318C111B9092AC";
inline constexpr const char* kLogSettingsSection = "Config";

class CNvLog {
 public:
  // Slot order is the interface's contract.
  virtual ~CNvLog() = default;
  virtual DWORD WriteLine(const char* sourceFile, const char* operation, int line, int severity,
                          const char* message) = 0;
  virtual DWORD Open(const wchar_t* name, HMODULE module, const wchar_t* suffix) = 0;
  virtual DWORD Close() = 0;
  virtual void LogNormal(const char* sourceFile, const char* operation, int line, const char* format, ...)
      __attribute__((format(printf, 5, 6))) = 0;
  virtual void LogError(const char* sourceFile, const char* operation, int line, const char* format, ...)
      __attribute__((format(printf, 5, 6))) = 0;
  virtual void LogWarning(const char* sourceFile, const char* operation, int line, const char* format, ...)
      __attribute__((format(printf, 5, 6))) = 0;
  virtual void LogCritical(const char* sourceFile, const char* operation, int line, const char* format, ...)
      __attribute__((format(printf, 5, 6))) = 0;
  virtual void LogInformation(const char* sourceFile, const char* operation, int line, const char* format, ...)
      __attribute__((format(printf, 5, 6))) = 0;
  virtual BOOL IsSeverityEnabled(int severity) = 0;
  virtual LONG AddRef() = 0;
  virtual LONG Release() = 0;
};

class CNvFileLog final : public CNvLog {
 public:
  CNvFileLog();
  ~CNvFileLog() override;

  DWORD WriteLine(const char* sourceFile, const char* operation, int line, int severity,
                  const char* message) override;
  DWORD Open(const wchar_t* name, HMODULE module, const wchar_t* suffix) override;
  DWORD Close() override;
  void LogNormal(const char* sourceFile, const char* operation, int line, const char* format, ...) override
      __attribute__((format(printf, 5, 6)));
  void LogError(const char* sourceFile, const char* operation, int line, const char* format, ...) override
      __attribute__((format(printf, 5, 6)));
  void LogWarning(const char* sourceFile, const char* operation, int line, const char* format, ...) override
      __attribute__((format(printf, 5, 6)));
  void LogCritical(const char* sourceFile, const char* operation, int line, const char* format, ...) override
      __attribute__((format(printf, 5, 6)));
  void LogInformation(const char* sourceFile, const char* operation, int line, const char* format, ...) override
      __attribute__((format(printf, 5, 6)));
  BOOL IsSeverityEnabled(int severity) override;
  LONG AddRef() override;
  LONG Release() override;

  // For tests and the tool's own checks.
  const std::filesystem::path& LogFolder() const { return m_logFolder; }
  std::filesystem::path LogFile(DWORD index) const;
  std::filesystem::path CommonSettingsFile() const { return m_commonIni; }
  std::filesystem::path OwnSettingsFile() const { return m_ownIni; }
  DWORD MaxSize() const { return m_maxSize; }
  DWORD MaxEntries() const { return m_maxEntries; }
  DWORD Severity() const { return m_severity; }
  DWORD Options() const { return m_options; }
  bool Enabled() const { return m_enable != 0; }

 private:
  DWORD OpenUnlocked(const wchar_t* name, HMODULE module, const wchar_t* suffix);
  void ResetToDefaults();
  void LoadSettings();
  void Log(int severity, const char* sourceFile, const char* operation, int line, const char* format,
           va_list arguments);
  // The file to append to now, opened; 0 or an error.
  DWORD OpenCurrentFile(LogFileHandle& file);

  bool m_open = false;
  std::optional<std::wstring> m_name;
  std::wstring m_baseName;
  std::wstring m_moduleName;
  DWORD m_processId = 0;
  std::optional<std::wstring> m_suffix;
  std::filesystem::path m_logFolder;
  std::atomic<LONG> m_refs{1};
  std::wstring m_mutexName;
  std::unique_ptr<platform::NamedMutex> m_mutex;
  DWORD m_maxSize = kDefaultMaxSize;
  DWORD m_maxEntries = kDefaultMaxEntries;
  DWORD m_severity = kDefaultSeverity;
  DWORD m_options = kDefaultOptions;
  std::filesystem::path m_commonIni;
  std::filesystem::path m_ownIni;
  DWORD m_enable = 1;
  enum class Gate { kFirstWrite, kOpen, kShut } m_gate = Gate::kFirstWrite;
};

// Makes and opens a logger; `*log` gets it with one reference. 0;
// ERROR_INVALID_PARAMETER for a missing `log` or an empty name or suffix;
// ERROR_OUTOFMEMORY; else the code of Open (the object is then gone).
DWORD CreateNvFileLog(const wchar_t* name, HMODULE module, const wchar_t* suffix, CNvLog** log);

// The base folder of every log: <common app data>/Norvane/NVLOGS for root;
// "NVLOGS" in the user's own state folder for anyone else (empty when she
// has none).
std::filesystem::path LogBaseFolder();

}  // namespace resettool

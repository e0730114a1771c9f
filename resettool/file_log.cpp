#include "resettool/file_log.h"

#include <cstdarg>
#include <cstdio>
#include <new>
#include <system_error>

#include "platform/debug/output_debug_string.h"
#include "platform/folders/known_folders.h"
#include "platform/library/module.h"
#include "platform/logfile/append_file.h"
#include "platform/logfile/local_time.h"
#include "platform/sync/named_mutex.h"
#include "platform/text/codec.h"
#include "platform/thread/current_thread.h"
#include "resettool/folder_path.h"
#include "resettool/log_line.h"
#include "resettool/profile_file.h"
#include "resettool/protected_profile.h"

namespace resettool {

namespace fs = std::filesystem;

class LogFileHandle {
 public:
  platform::AppendFile file;
};

namespace {

constexpr const char* kLastLogIdx = "LastLogIdx";

bool InRange(std::string_view key, std::int32_t value) {
  if (key == "MaxSize") return value >= 25600 && value <= 512000;
  if (key == "MaxEntries") return value >= 2 && value <= 10;
  if (key == "Severity") return value >= 0 && value <= 5;
  return true;
}

std::wstring FileNameOf(const std::wstring& path) {
  const std::size_t slash = path.find_last_of(L"/\\");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// Holds the logger's named mutex for one piece of file work. A wait that
// runs out goes ahead without it, as the logger always has.
class MutexHold {
 public:
  explicit MutexHold(platform::NamedMutex* mutex) : m_mutex(mutex) {
    if (m_mutex != nullptr) {
      const DWORD result = m_mutex->Wait(kLogMutexWaitMs);
      m_held = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
    }
  }
  ~MutexHold() {
    if (m_held) m_mutex->Release();
  }

 private:
  platform::NamedMutex* m_mutex;
  bool m_held = false;
};

}  // namespace

fs::path LogBaseFolder() {
  const std::uint32_t uid = platform::folders::CurrentUid();
  // Root's log folder, and the settings files in it, are root's alone.
  if (uid != 0) {
    const fs::path state = platform::folders::UserStateFolder(uid);
    return state.empty() ? fs::path() : state / "NVLOGS";
  }
  return platform::folders::CommonAppData() / "Norvane" / "NVLOGS";
}

CNvFileLog::CNvFileLog() = default;

CNvFileLog::~CNvFileLog() {
  ResetToDefaults();
  m_mutex.reset();
}

void CNvFileLog::ResetToDefaults() {
  m_open = false;
  m_name.reset();
  m_baseName.clear();
  m_moduleName.clear();
  m_processId = 0;
  m_suffix.reset();
  m_logFolder.clear();
  m_maxSize = kDefaultMaxSize;
  m_maxEntries = kDefaultMaxEntries;
  m_severity = kDefaultSeverity;
  m_options = kDefaultOptions;
  m_commonIni.clear();
  m_ownIni.clear();
  m_enable = 1;
  m_gate = Gate::kFirstWrite;
}

fs::path CNvFileLog::LogFile(DWORD index) const {
  char number[16];
  std::snprintf(number, sizeof number, "%03u", index);
  std::wstring file = m_baseName;
  if (m_suffix) file += L"_" + *m_suffix;
  file += platform::text::Utf8ToWide(number) + L".log";
  return m_logFolder / file;
}

DWORD CNvFileLog::Open(const wchar_t* name, HMODULE module, const wchar_t* suffix) {
  if (!m_mutex) {
    // The mutex is named after the program, which is only known here.
    const std::wstring program = platform::library::ModuleFileName(nullptr);
    std::wstring base = FileNameOf(program);
    const std::size_t dot = base.rfind(L'.');
    if (dot != std::wstring::npos && dot > 0) base.resize(dot);
    m_mutexName = base + L"_" + platform::text::Utf8ToWide(kLogMutexSuffix);
    m_mutex = std::make_unique<platform::NamedMutex>(m_mutexName);
  }
  MutexHold hold(m_mutex.get());
  if (m_open) return kErrorLogAlreadyOpen;
  const DWORD result = OpenUnlocked(name, module, suffix);
  if (result != ERROR_SUCCESS) ResetToDefaults();
  return result;
}

DWORD CNvFileLog::OpenUnlocked(const wchar_t* name, HMODULE module, const wchar_t* suffix) {
  if ((name != nullptr && *name == L'\0') || (suffix != nullptr && *suffix == L'\0')) return ERROR_INVALID_PARAMETER;
  if (name != nullptr) m_name = name;
  const std::wstring program = platform::library::ModuleFileName(nullptr);
  if (program.empty()) return ERROR_FILE_NOT_FOUND;
  m_baseName = FileNameOf(program);
  const std::size_t dot = m_baseName.rfind(L'.');
  if (dot != std::wstring::npos && dot > 0) m_baseName.resize(dot);
  if (m_baseName.empty()) return ERROR_OUTOFMEMORY;
  if (!m_mutex || !m_mutex->IsValid()) return ERROR_INVALID_HANDLE;
  m_moduleName = FileNameOf(program);
  if (module != nullptr) {
    const std::wstring given = platform::library::ModuleFileName(module);
    if (!given.empty()) m_moduleName = FileNameOf(given);
  }
  if (suffix != nullptr) m_suffix = suffix;

  const fs::path base = LogBaseFolder();
  if (base.empty()) return ERROR_INVALID_PARAMETER;
  const std::uint32_t uid = platform::folders::CurrentUid();
  // A user's logs live in her own state folder, which must be hers alone.
  if (uid != 0 && !platform::folders::EnsurePrivateFolder(base.parent_path(), uid)) return ERROR_ACCESS_DENIED;
  m_logFolder = m_name ? base / *m_name / m_baseName : base / m_baseName;
  m_commonIni = base / "log.ini";
  m_ownIni = m_logFolder / "log.ini";
  LoadSettings();
  if (m_enable != 0) m_processId = platform::GetCurrentProcessId();
  m_open = true;
  return ERROR_SUCCESS;
}

void CNvFileLog::LoadSettings() {
  ProfileFile common(m_commonIni);
  ProfileFile own(m_ownIni);
  if (!common.Exists() && !own.Exists()) return;
  struct Setting {
    const char* key;
    DWORD* value;
  } settings[] = {{"Enable", &m_enable},
                  {"MaxSize", &m_maxSize},
                  {"MaxEntries", &m_maxEntries},
                  {"Severity", &m_severity},
                  {"Options", &m_options}};
  for (auto& setting : settings) {
    for (ProfileFile* file : {&common, &own}) {
      if (!file->Exists()) continue;
      std::int32_t value = 0;
      if (!ReadProtectedNumber(kLogSettingsSection, setting.key, *file, &value)) continue;
      if (InRange(setting.key, value)) {
        *setting.value = static_cast<DWORD>(value);
      } else {
        WriteProtectedNumber(kLogSettingsSection, setting.key, static_cast<std::int32_t>(*setting.value), *file);
      }
    }
  }
}

DWORD CNvFileLog::Close() {
  MutexHold hold(m_mutex.get());
  if (!m_open) return kErrorLogNotOpen;
  ResetToDefaults();
  return ERROR_SUCCESS;
}

DWORD CNvFileLog::OpenCurrentFile(LogFileHandle& handle) {
  if (m_logFolder.empty() || m_baseName.empty() || (m_suffix && m_suffix->empty())) return ERROR_INVALID_PARAMETER;
  ProfileFile own(m_ownIni);
  std::int32_t stored = 0;
  DWORD index = ReadProtectedNumber(kLogSettingsSection, kLastLogIdx, own, &stored) && stored >= 0
                    ? static_cast<DWORD>(stored)
                    : 0;
  bool fresh = false;
  if (index >= m_maxEntries) {
    index = 0;
    fresh = true;
  } else {
    std::error_code error;
    const auto status = fs::symlink_status(LogFile(index), error);
    if (status.type() == fs::file_type::not_found) {
      if (!handle.file.Open(LogFile(index), true)) return ERROR_CANTOPEN;
      return ERROR_SUCCESS;
    }
    if (!handle.file.Open(LogFile(index), false)) return ERROR_CANTOPEN;
    if (handle.file.Size() < static_cast<std::int64_t>(m_maxSize)) return ERROR_SUCCESS;
    handle.file.Close();
    index = index + 1 >= m_maxEntries ? 0 : index + 1;
    fresh = true;
  }
  if (fresh) {
    // A link or anything but a plain file in the name's place is refused by
    // the open, so rotation never writes through it.
    if (!handle.file.Open(LogFile(index), true)) return ERROR_CANTOPEN;
    WriteProtectedNumber(kLogSettingsSection, kLastLogIdx, static_cast<std::int32_t>(index), own);
  }
  return ERROR_SUCCESS;
}

DWORD CNvFileLog::WriteLine(const char* sourceFile, const char* operation, int line, int severity,
                            const char* message) {
  MutexHold hold(m_mutex.get());
  if (m_gate == Gate::kFirstWrite && m_open) {
    const DWORD made = CreateFolderPath(m_logFolder.wstring());
    if (made == ERROR_SUCCESS || made == ERROR_ALREADY_EXISTS) {
      m_gate = Gate::kOpen;
    } else {
      m_gate = Gate::kShut;
      m_enable = 0;
      m_severity = 10000;
    }
  }
  if (m_gate != Gate::kOpen || message == nullptr || *message == '\0') return ERROR_INVALID_PARAMETER;

  LogFileHandle handle;
  const DWORD opened = OpenCurrentFile(handle);
  if (opened != ERROR_SUCCESS) return opened;

  LogLineContext context;
  platform::GetLocalTime(&context.time);
  context.severity = severity;
  context.options = m_options;
  context.processId = m_processId;
  context.threadId = platform::GetCurrentThreadId();
  const std::string module = platform::text::WideToCp1252(m_moduleName);
  context.moduleName = module;
  context.sourceFile = sourceFile != nullptr ? sourceFile : "";
  context.operation = operation != nullptr ? operation : "";
  context.line = line;
  const std::string narrow = FormatLogLine(context, message);

  std::string bytes;
  if (handle.file.Size() == 0) bytes = "\xFF\xFE";
  bytes += platform::text::WideToUtf16Le(platform::text::Cp1252ToWide(narrow));
  if (!handle.file.Append(bytes)) return ERROR_CANTWRITE;
  handle.file.Close();
  if (m_options & kLogToDebugger) ::OutputDebugStringA(narrow.c_str());
  return ERROR_SUCCESS;
}

void CNvFileLog::Log(int severity, const char* sourceFile, const char* operation, int line, const char* format,
                     va_list arguments) {
  if (m_enable == 0 || severity < static_cast<int>(m_severity) || format == nullptr) return;
  char message[kLogMessageBytes];
  const int written = std::vsnprintf(message, sizeof message, format, arguments);
  if (written < 0) return;
  WriteLine(sourceFile, operation, line, severity, message);
}

#define KS_NVLOG_SEVERITY_METHOD(method, severity)                                                      \
  void CNvFileLog::method(const char* sourceFile, const char* operation, int line, const char* format, ...) { \
    va_list arguments;                                                                                  \
    va_start(arguments, format);                                                                        \
    Log(severity, sourceFile, operation, line, format, arguments);                                      \
    va_end(arguments);                                                                                  \
  }
KS_NVLOG_SEVERITY_METHOD(LogNormal, 1)
KS_NVLOG_SEVERITY_METHOD(LogWarning, 2)
KS_NVLOG_SEVERITY_METHOD(LogInformation, 3)
KS_NVLOG_SEVERITY_METHOD(LogError, 4)
KS_NVLOG_SEVERITY_METHOD(LogCritical, 5)
#undef KS_NVLOG_SEVERITY_METHOD

BOOL CNvFileLog::IsSeverityEnabled(int severity) { return severity >= static_cast<int>(m_severity) ? 1 : 0; }

LONG CNvFileLog::AddRef() { return ++m_refs; }

LONG CNvFileLog::Release() {
  const LONG count = --m_refs;
  if (count == 0) delete this;
  return count;
}

DWORD CreateNvFileLog(const wchar_t* name, HMODULE module, const wchar_t* suffix, CNvLog** log) {
  if (log == nullptr || (name != nullptr && *name == L'\0') || (suffix != nullptr && *suffix == L'\0')) {
    return ERROR_INVALID_PARAMETER;
  }
  auto* object = new (std::nothrow) CNvFileLog();
  if (object == nullptr) return ERROR_OUTOFMEMORY;
  const DWORD result = object->Open(name, module, suffix);
  if (result != ERROR_SUCCESS) {
    object->Release();
    return result;
  }
  *log = object;
  return ERROR_SUCCESS;
}

}  // namespace resettool

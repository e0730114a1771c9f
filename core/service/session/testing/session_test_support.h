// Shared by the session manager's tests: a made-up machine's logins (login
// records over a fake process table, under the test root), filters made
// with the in-process scripted client, and the core debug log's lines.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/service/debuglog/core_debug_log.h"
#include "core/service/filter/filter.h"
#include "core/service/filter/testing/scripted_client_questions.h"
#include "core/service/helpers/core_registry.h"
#include "core/service/session/member_record.h"
#include "core/service/session/session_accounts.h"
#include "core/service/session/session_manager.h"
#include "platform/folders/known_folders.h"
#include "platform/process/account.h"
#include "platform/process/testing/fake_proc.h"
#include "platform/registry/winreg.h"
#include "platform/session/login_records.h"
#include "platform/session/service_accounts.h"
#include "platform/session/session_source.h"
#include "platform/text/codec.h"
#include "tests/testkit/test_root.h"

namespace core::service::testing {

// People of the made-up machine; no account on this computer has these uids.
inline constexpr std::uint32_t kAlice = 41001;
inline constexpr std::uint32_t kBob = 41002;
inline constexpr std::uint32_t kCarol = 41003;

// Filters with the scripted client, counted, and made to fail on request.
class ScriptedFilters {
 public:
  enum class Mode { Make, ReturnNull, Throw };

  FilterFactory Factory() {
    return [this](std::wstring_view sid) -> std::unique_ptr<CFilter> {
      if (m_mode == Mode::ReturnNull) return nullptr;
      if (m_mode == Mode::Throw) throw std::runtime_error("no filter");
      auto client = std::make_unique<CScriptedClientQuestions>();
      CScriptedClientQuestions* raw = client.get();
      FilterParts parts;
      parts.client = std::move(client);
      parts.settings = FilterSettings::Defaults();
      auto filter = std::make_unique<CFilter>(sid, std::move(parts));
      std::lock_guard guard(m_lock);
      m_clients[std::wstring(sid)] = raw;
      ++m_made[std::wstring(sid)];
      return filter;
    };
  }

  void SetMode(Mode mode) { m_mode = mode; }
  int Made(const std::wstring& sid) {
    std::lock_guard guard(m_lock);
    return m_made[sid];
  }
  CScriptedClientQuestions* ClientOf(const std::wstring& sid) {
    std::lock_guard guard(m_lock);
    return m_clients[sid];
  }

 private:
  std::atomic<Mode> m_mode{Mode::Make};
  std::mutex m_lock;
  std::map<std::wstring, CScriptedClientQuestions*> m_clients;
  std::map<std::wstring, int> m_made;
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::session::SetSessionSourceForTesting(platform::session::SessionSource::kLoginRecords);
    std::filesystem::remove_all(platform::session::LoginRecordsFile().parent_path());
    std::filesystem::create_directories(platform::session::LoginDefsFile().parent_path());
    std::ofstream(platform::session::LoginDefsFile()) << "UID_MIN 1000\n";
    WriteRegistryDWORD(kCoreLoggingKey, kCoreLogLevelValue, 0);
    ForgetMembers();
  }
  void TearDown() override {
    WriteRegistryDWORD(kCoreLoggingKey, kCoreLogLevelValue, 0);
    platform::session::SetSessionSourceForTesting(platform::session::SessionSource::kAutomatic);
    ForgetMembers();
  }

  // No member is recorded (the logons a test makes record theirs).
  static void ForgetMembers() { RegDeleteTreeW(HKEY_LOCAL_MACHINE, kMemberRecordsKey); }

  // A live login process of `uid` in audit session `audit`.
  void AddLogin(std::uint32_t pid, std::uint32_t audit, std::uint32_t uid) {
    auto p = platform::process::MakeFakeProcess(pid, "/bin/login", "login");
    p.auditSession = audit;
    p.uid = uid;
    m_proc.Add(p);
  }

  // Replaced whole, as a reader must never see half a file.
  static void PutRecords(const std::vector<platform::session::LoginRecord>& records) {
    const auto file = platform::session::LoginRecordsFile();
    std::filesystem::create_directories(file.parent_path());
    const auto temporary = file.parent_path() / "utmp.new";
    ASSERT_TRUE(platform::session::WriteLoginRecords(temporary, records));
    std::filesystem::rename(temporary, file);
  }

  static std::wstring Account(const std::string& user) {
    return platform::text::Utf8ToWide(platform::process::ComputerName()) + L"\\" + platform::text::Utf8ToWide(user);
  }

  // Logging on, into a fresh log file; LogLines() reads it.
  void StartLog() {
    m_logFile = CoreDebugLogPath(platform::folders::CurrentUid());
    std::filesystem::create_directories(m_logFile.parent_path());
    // The process's log may hold the old file open.
    CCoreDebugLog::DestroyInstance();
    std::filesystem::remove(m_logFile);
    WriteRegistryDWORD(kCoreLoggingKey, kCoreLogLevelValue, 1);
    CCoreDebugLog::Create();
  }
  std::string LogText() const {
    std::ifstream in(m_logFile, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::size_t LogCount(const std::string& part) const {
    const std::string text = LogText();
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
  }

  platform::process::FakeProc m_proc{testkit::MakeTempDir("proc")};
  std::filesystem::path m_logFile;
  ScriptedFilters m_filters;
};

}  // namespace core::service::testing

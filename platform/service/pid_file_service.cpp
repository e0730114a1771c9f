#include "platform/service/pid_file_service.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <system_error>
#include <thread>

#include "platform/base/close_reporting.h"
#include "platform/base/unique_fd.h"
#include "platform/folders/known_folders.h"
#include "platform/process/proc_text.h"
#include "platform/process/process_list.h"
#include "platform/registry/winreg.h"
#include "platform/text/codec.h"

namespace platform::service {
namespace fs = std::filesystem;
namespace {

constexpr const char* kDefaultPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Reads a string value of the service's key; nullopt when it is missing or
// of another type. Nothing is expanded: the program a service runs must not
// depend on the environment of whoever starts it.
std::optional<std::wstring> ReadValue(const std::wstring& key, const wchar_t* value, DWORD flags) {
  DWORD bytes = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), value, flags | RRF_NOEXPAND, nullptr, nullptr, &bytes) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::wstring data(bytes / sizeof(wchar_t) + 1, L'\0');
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), value, flags | RRF_NOEXPAND, nullptr, data.data(), &bytes) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  data.resize(bytes / sizeof(wchar_t));
  return data;
}

std::vector<std::string> SplitMultiString(const std::wstring& data) {
  std::vector<std::string> items;
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t end = data.find(L'\0', pos);
    if (end == std::wstring::npos) end = data.size();
    if (end == pos) break;
    items.push_back(text::WideToUtf8(std::wstring_view(data).substr(pos, end - pos)));
    pos = end + 1;
  }
  return items;
}

// Holds the service's lock file locked for as long as it lives.
class ServiceLock {
 public:
  explicit ServiceLock(const fs::path& file) {
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return;
    while (::flock(fd.Get(), LOCK_EX) != 0) {
      if (errno != EINTR) return;
    }
    m_fd = std::move(fd);
  }
  bool held() const { return m_fd.Valid(); }

 private:
  UniqueFd m_fd;
};

std::uint32_t ReadPidFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return 0;
  char buffer[32] = {};
  in.read(buffer, sizeof buffer - 1);
  auto pid = process::ParseDecimal(std::string_view(buffer, static_cast<std::size_t>(in.gcount())));
  return pid ? *pid : 0;
}

// Writes the pid through a temporary file and a rename, so that a reader sees
// the old content or the new one, never a part.
bool WritePidFile(const fs::path& file, std::uint32_t pid) {
  const fs::path temporary = file.string() + ".new";
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return false;
  const std::string content = std::to_string(pid) + "\n";
  const bool written = ::write(fd.Get(), content.data(), content.size()) == static_cast<ssize_t>(content.size());
  if (!CloseReporting(fd) || !written || ::rename(temporary.c_str(), file.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

void Reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Starts the program as a daemon; the child's pid, or -1.
pid_t SpawnDetached(const ServiceProgram& program) {
  std::string path = program.program.string();
  std::vector<std::string> arguments;
  arguments.push_back(path);
  arguments.insert(arguments.end(), program.arguments.begin(), program.arguments.end());
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  std::vector<std::string> environment{kDefaultPath};
  const fs::path root = folders::Root();
  if (!root.empty()) environment.push_back(std::string(folders::kRootVariable) + "=" + root.string());
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  try {
    std::thread(Reap, pid).detach();
  } catch (const std::system_error&) {
    // No thread for the wait: the program stays a zombie after it ends until
    // this process ends; it counts as stopped all the same.
  }
  return pid;
}

}  // namespace

std::optional<ServiceProgram> ReadServiceProgram(std::wstring_view name) {
  if (!IsValidServiceName(name)) return std::nullopt;
  const std::wstring key = std::wstring(kServicesKey) + L"\\" + std::wstring(name);
  auto image = ReadValue(key, kImagePathValue, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ);
  if (!image) return std::nullopt;
  while (!image->empty() && image->back() == L'\0') image->pop_back();
  ServiceProgram program;
  program.program = fs::path(text::WideToUtf8(*image));
  if (!program.program.is_absolute() || image->find(L'\0') != std::wstring::npos) return std::nullopt;
  if (auto arguments = ReadValue(key, kArgumentsValue, RRF_RT_REG_MULTI_SZ)) {
    program.arguments = SplitMultiString(*arguments);
  }
  return program;
}

PidFileService::PidFileService(std::string name, ServiceProgram program)
    : m_name(std::move(name)), m_program(std::move(program)) {}

fs::path PidFileService::PidFile() const { return folders::SocketFolder() / (m_name + ".pid"); }

bool PidFileService::IsServiceProgram(std::uint32_t pid) const {
  const fs::path exe = process::ExecutablePath(pid);
  if (!exe.empty()) {
    std::error_code ec;
    fs::path expected = fs::canonical(m_program.program, ec);
    if (ec) expected = m_program.program.lexically_normal();
    return exe == expected;
  }
  // Another user's process: its first argument is the path it was started
  // with, which Start makes the configured path.
  return process::FirstArgument(pid) == m_program.program.string();
}

std::uint32_t PidFileService::RunningPid() const {
  const std::uint32_t pid = ReadPidFile(PidFile());
  if (pid == 0 || !process::IsProcessAlive(pid) || !IsServiceProgram(pid)) return 0;
  return pid;
}

std::uint32_t PidFileService::StoppingPid() const {
  return ReadPidFile(folders::SocketFolder() / (m_name + ".stopping"));
}

bool PidFileService::QueryStatus(ServiceStatus* status) {
  const std::uint32_t pid = RunningPid();
  if (pid == 0) {
    *status = ServiceStatus{SERVICE_STOPPED, 0};
  } else if (StoppingPid() == pid) {
    *status = ServiceStatus{SERVICE_STOP_PENDING, kPendingWaitHintMs};
  } else {
    *status = ServiceStatus{SERVICE_RUNNING, 0};
  }
  return true;
}

bool PidFileService::Start() {
  const fs::path folder = folders::SocketFolder();
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    fs::create_directories(folder, ec);
    if (ec) return false;
    // Whatever the umask: others may read the pid files, never plant any.
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec, ec);
  }
  ServiceLock lock(folder / (m_name + ".lock"));
  if (!lock.held() || RunningPid() != 0) return false;
  ::unlink((folder / (m_name + ".stopping")).c_str());
  const pid_t pid = SpawnDetached(m_program);
  if (pid <= 0) return false;
  if (!WritePidFile(PidFile(), static_cast<std::uint32_t>(pid))) {
    // A service nobody could find again would run for ever.
    ::kill(pid, SIGKILL);
    return false;
  }
  return true;
}

bool PidFileService::Stop(ServiceStatus* status) {
  if (RunningPid() == 0) {
    *status = ServiceStatus{SERVICE_STOPPED, 0};
    return false;
  }
  const fs::path folder = folders::SocketFolder();
  ServiceLock lock(folder / (m_name + ".lock"));
  if (!lock.held()) return false;
  const std::uint32_t pid = RunningPid();
  if (pid == 0) {
    *status = ServiceStatus{SERVICE_STOPPED, 0};
    return false;
  }
  const fs::path stopping = folder / (m_name + ".stopping");
  if (!WritePidFile(stopping, pid)) return false;
  if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0) {
    ::unlink(stopping.c_str());
    return false;
  }
  *status = ServiceStatus{SERVICE_STOP_PENDING, kPendingWaitHintMs};
  return true;
}

}  // namespace platform::service

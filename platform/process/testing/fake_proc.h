// For tests: a folder laid out like /proc with made-up processes, to point
// SetProcRootForTesting at. Each process gets the files the readers in this
// folder use: "exe" (a link, which may point nowhere), "cmdline", "comm",
// "stat", "status" and "sessionid".
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process/process_list.h"

namespace platform::process {

struct FakeProcess {
  std::uint32_t pid = 0;
  std::string exe;       // link target; empty: no readable link
  std::string cmdline;   // NUL-separated arguments
  std::string comm;
  char state = 'S';
  std::uint32_t uid = 1000;
  std::uint32_t gid = 1000;
  std::vector<std::uint32_t> groups;
  std::uint32_t unixSession = 0;
  std::uint32_t auditSession = 0xFFFFFFFFu;  // none
};

// A process with the usual defaults; tests change the fields they care about.
inline FakeProcess MakeFakeProcess(std::uint32_t pid, std::string exe, std::string comm, std::string cmdline = {}) {
  FakeProcess p;
  p.pid = pid;
  p.exe = std::move(exe);
  p.comm = std::move(comm);
  p.cmdline = std::move(cmdline);
  p.unixSession = pid;
  return p;
}

class FakeProc {
 public:
  explicit FakeProc(std::filesystem::path folder) : m_folder(std::move(folder)) {
    std::filesystem::create_directories(m_folder);
    SetProcRootForTesting(m_folder);
  }
  ~FakeProc() { SetProcRootForTesting({}); }
  FakeProc(const FakeProc&) = delete;
  FakeProc& operator=(const FakeProc&) = delete;

  void Add(const FakeProcess& p) {
    const auto dir = m_folder / std::to_string(p.pid);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    if (!p.exe.empty()) std::filesystem::create_symlink(p.exe, dir / "exe");
    Write(dir / "cmdline", p.cmdline);
    Write(dir / "comm", p.comm + "\n");
    Write(dir / "stat", std::to_string(p.pid) + " (" + p.comm + ") " + p.state + " 1 " +
                            std::to_string(p.unixSession) + " " + std::to_string(p.unixSession) +
                            " 0 -1 4194560 0 0 0 0\n");
    std::string groups;
    for (auto g : p.groups) groups += std::to_string(g) + " ";
    const std::string uid = std::to_string(p.uid);
    const std::string gid = std::to_string(p.gid);
    Write(dir / "status", "Name:\t" + p.comm + "\nState:\t" + p.state + "\nUid:\t" + uid + "\t" + uid + "\t" + uid +
                              "\t" + uid + "\nGid:\t" + gid + "\t" + gid + "\t" + gid + "\t" + gid +
                              "\nGroups:\t" + groups + "\n");
    Write(dir / "sessionid", std::to_string(p.auditSession));
  }

  void Remove(std::uint32_t pid) { std::filesystem::remove_all(m_folder / std::to_string(pid)); }
  const std::filesystem::path& folder() const { return m_folder; }

 private:
  static void Write(const std::filesystem::path& file, const std::string& content) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
  }

  std::filesystem::path m_folder;
};

}  // namespace platform::process

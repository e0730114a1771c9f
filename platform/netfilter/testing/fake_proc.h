// A made-up /proc for the owner lookup's tests: a socket table naming
// sockets the kernel does not have (so sock_diag finds nothing and the table
// is used), and processes holding descriptors.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/testkit/test_root.h"

namespace platform::netfilter {

class FakeProc {
 public:
  FakeProc() : m_root(testkit::MakeTempDir("proc")) { std::filesystem::create_directories(m_root / "net"); }
  void SocketTable(const std::string& rows) {
    std::ofstream(m_root / "net" / "tcp") << "  sl  local_address rem_address   st ...\n" << rows;
  }
  void Process(int pid, const std::string& exe, const std::vector<std::string>& fd_links, std::uint32_t uid = 1000) {
    const std::filesystem::path dir = m_root / std::to_string(pid);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "fd");
    std::filesystem::create_symlink(exe, dir / "exe");
    std::ofstream(dir / "stat") << pid << " (prog) S 1 " << pid << " " << pid << " 0 -1 0\n";
    const std::string id = std::to_string(uid);
    std::ofstream(dir / "status") << "Name:\tprog\nUid:\t" << id << "\t" << id << "\t" << id << "\t" << id
                                  << "\nGid:\t1\t1\t1\t1\n";
    int fd = 0;
    for (const auto& link : fd_links) Descriptor(pid, fd++, link);
  }
  // The process started `ticks` clock ticks after boot (its stat text's
  // 22nd field).
  void StartedAt(int pid, std::uint64_t ticks) {
    std::ofstream(m_root / std::to_string(pid) / "stat")
        << pid << " (prog) S 1 " << pid << " " << pid << " 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 " << ticks
        << " 0 0\n";
  }
  // The process's descriptor `fd` now names `link` (a socket closed and
  // another opened in its place).
  void Descriptor(int pid, int fd, const std::string& link) {
    const std::filesystem::path path = m_root / std::to_string(pid) / "fd" / std::to_string(fd);
    std::filesystem::remove(path);
    std::filesystem::create_symlink(link, path);
  }
  // The process ends: reads through a handle held on it fail from now on,
  // as the kernel's do (its status text reads empty), and its folder goes.
  void End(int pid) {
    std::ofstream(m_root / std::to_string(pid) / "status", std::ios::trunc);
    std::filesystem::remove_all(m_root / std::to_string(pid));
  }
  const std::filesystem::path& root() const { return m_root; }

 private:
  std::filesystem::path m_root;
};

}  // namespace platform::netfilter

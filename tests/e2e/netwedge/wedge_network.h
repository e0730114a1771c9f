// The network the end-to-end test runs netwedge in, made by the test itself
// (root, in namespaces of its own): the test's own namespace holds the TAP
// device that kswedgehost creates (10.77.0.1); a wire namespace holds vethA,
// the card's device, with no address, so that the system never answers for
// the driver; a server namespace holds vethB (10.77.0.2) and nginx. Frames
// between the TAP and the server cross the driver and nothing else.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/netdev/frame_port.h"
#include "tests/testkit/wait_until.h"

extern char** environ;

namespace wedgetest {

inline constexpr const char* kClientAddress = "10.77.0.1";
inline constexpr const char* kServerAddress = "10.77.0.2";
inline constexpr int kServerPort = 8080;

// Runs a shell command line; its exit status (-1 when it did not end normally).
inline int RunCommand(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A started program; killed and reaped when the object goes.
class Spawned {
 public:
  Spawned() = default;
  // `stdinPipe`/`stdoutPipe`: descriptors the child gets as 0 and 1 (or -1).
  Spawned(const std::vector<std::string>& argv, int stdinFd = -1, int stdoutFd = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdinFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
    if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Spawned() { Stop(SIGKILL); }
  Spawned(Spawned&& other) noexcept : m_pid(other.m_pid) { other.m_pid = -1; }
  Spawned& operator=(Spawned&& other) noexcept {
    Stop(SIGKILL);
    m_pid = other.m_pid;
    other.m_pid = -1;
    return *this;
  }
  pid_t pid() const { return m_pid; }
  // Waits (bounded) for the end after `signal` (0: none sent); the exit status or -1.
  int Stop(int signal, std::chrono::milliseconds limit = testkit::kWaitLimit) {
    if (m_pid <= 0) return -1;
    if (signal != 0) kill(m_pid, signal);
    int status = 0;
    pid_t done = 0;
    testkit::WaitUntil([&] { return (done = waitpid(m_pid, &status, WNOHANG)) != 0; }, limit);
    if (done == 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, &status, 0);
    }
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t m_pid = -1;
};

class WedgeNetwork {
 public:
  // Makes the namespaces, the veth pair, nginx and its files (in `folder`,
  // which must exist). "" when it worked, else why not.
  std::string Build(const std::filesystem::path& folder, std::size_t downloadBytes) {
    if (geteuid() != 0) return "needs root (network namespaces, devices)";
    if (unshare(CLONE_NEWNET) != 0) return "cannot make a network namespace";
    if (RunCommand("ip link set lo up") != 0) return "cannot bring loopback up";
    m_folder = folder;
    std::filesystem::create_directories(m_folder / "www");
    {
      std::ofstream page(m_folder / "www" / "index.html");
      page << "<html>behind the wedge</html>\n";
    }
    {
      std::mt19937_64 random(49);
      std::vector<std::uint64_t> block(1 << 16);
      std::ofstream big(m_folder / "www" / "big.bin", std::ios::binary);
      for (std::size_t written = 0; written < downloadBytes; written += block.size() * 8) {
        for (auto& word : block) word = random();
        big.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(std::min(block.size() * 8, downloadBytes - written)));
      }
    }
    const std::string f = m_folder.string();
    {
      std::ofstream conf(m_folder / "nginx.conf");
      conf << "worker_processes 1;\nmaster_process off;\ndaemon off;\nerror_log " << f << "/error.log;\npid " << f
           << "/nginx.pid;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n  client_body_temp_path " << f
           << "/body;\n  proxy_temp_path " << f << "/proxy;\n  fastcgi_temp_path " << f << "/fastcgi;\n  uwsgi_temp_path "
           << f << "/uwsgi;\n  scgi_temp_path " << f << "/scgi;\n  server { listen " << kServerPort << "; root " << f
           << "/www; }\n}\n";
    }
    m_server = Spawned({"unshare", "--net", "nginx", "-c", f + "/nginx.conf"});
    m_wire = Spawned({"unshare", "--net", "sleep", "3600"});
    if (m_server.pid() <= 0 || m_wire.pid() <= 0) return "cannot start nginx or the wire namespace";
    // unshare has made its namespace once the program it runs is running.
    if (!testkit::WaitUntil([&] { return Execed(m_server.pid(), "nginx") && Execed(m_wire.pid(), "sleep"); })) {
      return "nginx or the wire namespace did not start";
    }
    if (RunCommand("ip link add vethA type veth peer name vethB") != 0) return "cannot make the veth pair";
    std::string error;
    // Frames must leave whole and checksummed: the packet socket sees them as sent.
    if (!platform::netdev::DisableOffloads("vethA", &error) || !platform::netdev::DisableOffloads("vethB", &error)) {
      return error;
    }
    const std::string server = std::to_string(m_server.pid());
    const std::string wire = std::to_string(m_wire.pid());
    if (RunCommand("ip link set vethB netns " + server) != 0 || RunCommand("ip link set vethA netns " + wire) != 0) {
      return "cannot move the veth ends";
    }
    if (RunCommand("nsenter -t " + server + " -n sh -c 'ip link set lo up && ip addr add " + kServerAddress +
            "/24 dev vethB && ip link set vethB up'") != 0 ||
        RunCommand("nsenter -t " + wire + " -n ip link set vethA up") != 0) {
      return "cannot configure the veth ends";
    }
    return {};
  }

  // A second veth pair straight between the test's namespace (10.78.0.1)
  // and the server's (10.78.0.2), set up as the first: the road without the driver.
  std::string AddDirectPair() {
    const std::string server = std::to_string(m_server.pid());
    std::string error;
    if (RunCommand("ip link add vethC type veth peer name vethD") != 0) return "cannot make the direct veth pair";
    if (!platform::netdev::DisableOffloads("vethC", &error) || !platform::netdev::DisableOffloads("vethD", &error)) {
      return error;
    }
    if (RunCommand("ip link set vethD netns " + server) != 0 ||
        RunCommand("nsenter -t " + server + " -n sh -c 'ip addr add 10.78.0.2/24 dev vethD && ip link set vethD up'") != 0 ||
        RunCommand("ip addr add 10.78.0.1/24 dev vethC && ip link set vethC up") != 0) {
      return "cannot configure the direct veth pair";
    }
    return {};
  }

  std::string wireNamespace() const { return "/proc/" + std::to_string(m_wire.pid()) + "/ns/net"; }
  std::string serverNamespace() const { return "/proc/" + std::to_string(m_server.pid()) + "/ns/net"; }
  const std::filesystem::path& folder() const { return m_folder; }

 private:
  static bool Execed(pid_t pid, const std::string& program) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name == program;
  }

  std::filesystem::path m_folder;
  Spawned m_server;
  Spawned m_wire;
};

// kswedgehost over the network's veth end and a TAP of the test's namespace.
class WedgeHost {
 public:
  // "" when it is ready and the TAP has its address, else why not.
  std::string Start(const std::string& program, const WedgeNetwork& network, bool dropIcmp) {
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return "pipes";
    platform::UniqueFd inRead(in[0]);
    platform::UniqueFd inWrite(in[1]);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return "pipes";
    platform::UniqueFd outRead(out[0]);
    platform::UniqueFd outWrite(out[1]);
    std::vector<std::string> argv = {program, "--wire", "vethA", "--wire-netns", network.wireNamespace(), "--tap", "wedge0"};
    if (dropIcmp) argv.push_back("--drop-icmp");
    m_host = Spawned(argv, inRead.Get(), outWrite.Get());
    inRead.Reset();
    outWrite.Reset();
    m_input = std::move(inWrite);
    const std::string line = ReadLine(outRead.Get(), 30000);
    outRead.Reset();
    if (line != "ready wedge0") return "kswedgehost did not get ready: \"" + line + "\"";
    if (RunCommand(std::string("ip addr add ") + kClientAddress + "/24 dev wedge0 && ip link set wedge0 up") != 0) {
      return "cannot configure the TAP";
    }
    return {};
  }
  // Closes its input; its exit status.
  int Stop() {
    m_input.Reset();
    return m_host.Stop(0);
  }
  ~WedgeHost() { Stop(); }

 private:
  static std::string ReadLine(int fd, int waitMs) {
    std::string line;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      if (read(fd, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }

  Spawned m_host;
  platform::UniqueFd m_input;
};

}  // namespace wedgetest

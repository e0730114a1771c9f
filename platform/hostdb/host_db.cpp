#include "platform/hostdb/host_db.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <vector>

namespace platform::hostdb {
namespace {

struct ThreadState {
  hostent entry{};
  std::vector<char> buffer = std::vector<char>(2048);
  HostEntry result{};
};

ThreadState& State() {
  thread_local ThreadState state;
  return state;
}

constexpr std::size_t kMaxBuffer = 1 << 20;

// Runs a reentrant look-up, growing the buffer while it is too small.
template <typename LookUp>
HostEntry* Run(LookUp look_up) {
  ThreadState& s = State();
  for (;;) {
    hostent* found = nullptr;
    int h_error = 0;
    const int rc = look_up(&s.entry, s.buffer.data(), s.buffer.size(), &found, &h_error);
    if (rc == ERANGE && s.buffer.size() < kMaxBuffer) {
      s.buffer.resize(s.buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->h_name == nullptr) return nullptr;
    short family = 0;
    if (found->h_addrtype == AF_INET) family = kFamilyInet;
    else if (found->h_addrtype == AF_INET6) family = kFamilyInet6;
    else return nullptr;
    s.result = HostEntry{found->h_name, found->h_aliases, family,
                         static_cast<short>(found->h_length), found->h_addr_list};
    return &s.result;
  }
}

}  // namespace

HostEntry* GetHostByName(const char* name) {
  if (name == nullptr) return nullptr;
  return Run([name](hostent* entry, char* buf, std::size_t len, hostent** found, int* err) {
    return gethostbyname_r(name, entry, buf, len, found, err);
  });
}

HostEntry* GetHostByAddr(const char* address, int length, int family) {
  if (address == nullptr || length <= 0) return nullptr;
  int af = 0;
  if (family == kFamilyInet && length == 4) af = AF_INET;
  else if (family == kFamilyInet6 && length == 16) af = AF_INET6;
  else return nullptr;
  return Run([=](hostent* entry, char* buf, std::size_t len, hostent** found, int* err) {
    return gethostbyaddr_r(address, static_cast<socklen_t>(length), af, entry, buf, len, found,
                           err);
  });
}

}  // namespace platform::hostdb

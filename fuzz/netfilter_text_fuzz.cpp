// The texts the interception layer reads from the system: the kernel's TCP
// socket tables (/proc/net/tcp, tcp6) and /etc/login.defs, whose uid range
// decides whose traffic is redirected.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/netfilter/login_defs.h"
#include "platform/netfilter/proc_net_tcp.h"
#include "platform/netfilter/redirect_rules.h"

using namespace platform::netfilter;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  for (int family : {AF_INET, AF_INET6}) {
    if (auto row = ParseProcNetTcpRow(text, family)) {
      if (row->local.family != family || row->remote.family != family) std::abort();
      const auto found = FindProcNetTcpRow(text, family, row->local, row->remote);
      if (!found || found->inode != row->inode) std::abort();
    }
    FindProcNetTcpRow(text, family, Endpoint::Loopback4(80), Endpoint::Loopback4(8080));
  }

  // Whatever the file says, root and the system accounts stay out.
  const UidRange range = ParseLoginDefsUidRange(text);
  if (range.min == 0 || range.max < range.min) std::abort();
  RedirectRules rules;
  rules.relay_port = 1;
  rules.ordinary_users = range;
  if (!ValidateRedirectRules(rules).empty()) std::abort();
  return 0;
}

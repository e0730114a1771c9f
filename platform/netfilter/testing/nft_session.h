// nft's own view of the kernel's nftables, for tests: runs nft scripts
// through libnftables as an administrator would, and keeps the netlink socket
// open for as long as it lives (a table it makes with "flags owner" goes with
// it). Tests use it to read back what our netlink messages installed and to
// make tables of their own.
//
// Thread-safe: scripts run one at a time.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

struct nft_ctx;

namespace platform::netfilter {

struct NftResult {
  bool ok = false;
  std::string output;  // what a listing printed
  std::string error;   // nft's message when !ok
};

class NftSession {
 public:
  // Null with `error` set when the library cannot open a netlink socket.
  static std::unique_ptr<NftSession> Open(std::string* error = nullptr);
  ~NftSession();
  NftSession(const NftSession&) = delete;
  NftSession& operator=(const NftSession&) = delete;

  // Runs `script` (nft's own syntax, several commands a line each) as one
  // transaction: all of it takes effect or none.
  NftResult Run(std::string_view script);

  // True when the table `inet <name>` exists (made by anyone).
  bool HasTable(const std::string& name);

 private:
  explicit NftSession(nft_ctx* ctx) : m_ctx(ctx) {}

  std::mutex m_mutex;
  nft_ctx* m_ctx;
};

}  // namespace platform::netfilter

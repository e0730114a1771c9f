// A connection to the kernel's nftables, through libnftables, that runs nft
// scripts and keeps the netlink socket open for as long as it lives.
//
// Keeping the socket is the point: a table made with "flags owner" belongs to
// this socket, and the kernel deletes it when the socket closes, which the
// end of the process does however it ends (SIGKILL included). The socket is
// close-on-exec, so programs that the process starts do not keep it alive.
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
  explicit NftSession(nft_ctx* ctx) : ctx_(ctx) {}

  std::mutex mutex_;
  nft_ctx* ctx_;
};

}  // namespace platform::netfilter

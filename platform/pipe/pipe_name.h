// Where a pipe lives: the one place that turns a Windows-style pipe name into
// the path of its Unix-domain socket.
//
//   "BKWCore_Filter", "\\.\pipe\BKWCore_Filter"
//       -> SocketFolder()/BKWCore_Filter          service pipe: root-owned
//                                                 folder 0755, socket 0666
//   "BKWCore_Listener-S-1-22-1-<uid>" (or "-S-1-5-18" for root)
//       -> UserClientFolder(uid)/<name>           the user's listener pipe:
//                                                 root's folder 0711, the
//                                                 user's socket 0600
//
// The listener pipe of a user lies where only root can make a socket: the
// user's own programs cannot put a listener of their own there, and reach
// the one there only as its client (the configuration tool's road, which
// the client answers for a few requests only). Root binds it and hands it
// to the client program it starts (inherited_listener.h). Names that could leave their folder or
// alias another name are refused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/pipe/pipe_result.h"

namespace platform::pipe {

// The Windows prefix of a full pipe path; optional in every name given here.
inline constexpr std::wstring_view kPipePathPrefix = L"\\\\.\\pipe\\";
// Names that start with this and end in a user's SID are per-user pipes.
inline constexpr std::wstring_view kListenerPipePrefix = L"BKWCore_Listener-";

struct PipeAddress {
  std::string name;                  // the bare name as a file name (UTF-8)
  std::filesystem::path folder;      // the folder that holds the socket
  std::filesystem::path socketPath;  // folder / name
  bool perUser = false;              // a user's listener pipe
  std::uint32_t userId = 0;          // the user a per-user pipe belongs to
};

// Maps a pipe name to its socket. InvalidName for an empty name, one holding
// '/', "..", a control character (NUL included) or a character that is not a
// Unicode scalar value, a name longer than a file name may be, and a listener
// name whose tail is not the SID of a user; PathTooLong when the socket path
// does not fit a socket address. `out` is filled only on Ok.
PipeResult ResolvePipeName(std::wstring_view name, PipeAddress& out);

// ResolvePipeName's answer for an asker that puts many questions to the same
// pipe: kept per thread by name and root, so that a question builds no path
// and reads no more of the environment than the root. The address is shared
// and never changes; once the root changes (KINSHIELD_ROOT, or
// IgnoreRootVariable) the name is resolved anew. A name that does not resolve
// is not kept: null, with `result` saying why.
std::shared_ptr<const PipeAddress> KeptPipeAddress(std::wstring_view name, PipeResult& result);

}  // namespace platform::pipe

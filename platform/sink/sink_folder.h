// Where the socket filter's message sinks live: one datagram socket per
// program that carries the filter, named by the program's pid, in the
// folder "kinshield/sinks" of its user's runtime folder ("/run/user/<uid>",
// under the suite's root). The user's client finds every sink of its user
// by listing that folder; no other user can reach one, since every folder
// on the way is the user's (or root's) and closed to others.
//
// The path is made from the uid alone, never from the environment: the
// filter also runs in programs whose environment another user chose.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/base/unique_fd.h"

namespace platform::sink {

std::filesystem::path SinkFolderPath(std::uint32_t uid);

enum class SinkFolderResult {
  kOk,
  kMissing,  // the user has no runtime folder (no session), or no sinks yet
  kUnsafe,   // a folder on the way is a link, another user's, or open to others
  kFailed,   // it could not be made or opened
};

const char* SinkFolderResultName(SinkFolderResult result);

// Opens the folder of `uid`'s sinks without following a link at any step
// below "/run/user": the runtime folder must be `uid`'s or root's and
// writable by its owner alone; "kinshield" and "sinks" must be `uid`'s and
// writable by `uid` alone, and "sinks" closed to everyone else. With
// `create` the two are made (0700) when missing; a caller that is not
// `uid` never creates.
SinkFolderResult OpenSinkFolder(std::uint32_t uid, bool create, UniqueFd& out);

// A path that names `name` in the opened folder `folderFd` through the
// descriptor itself, for bind and sendto, which take paths: no folder's
// path is resolved again between the check and the use.
std::string PathInFolder(int folderFd, std::string_view name);

// Whether `name` can be a sink's name (a pid in decimal).
bool IsSinkName(std::string_view name);

}  // namespace platform::sink

// What root keeps about the client program that the suite started for a
// user: which process it is (pid and start time), the program it was started
// as and the listener socket it was handed. Every check of a user's client
// (the core's before it asks the client, the update service's, the request
// pipe's, the firewall's signer rule) compares a process with this record.
//
// The record is one small file in the user's client folder
// (platform/folders' UserClientFolder), which only root can write: the file
// and its folder must be root's and closed to others, else there is no
// record. It is replaced whole (a new file renamed over the old one), so a
// reader never sees half of one.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace platform::process {

struct ClientRecord {
  std::uint32_t pid = 0;
  std::uint64_t startTime = 0;      // ProcessHandle::StartTime of that process
  std::uint64_t listenerInode = 0;  // the listener socket it was handed; 0: none
  std::filesystem::path program;    // the program it was started as (resolved)
};

std::filesystem::path ClientRecordFile(std::uint32_t uid);

// Root only. False when the folder cannot be made root's or the file
// cannot be written.
bool WriteClientRecord(std::uint32_t uid, const ClientRecord& record);
// nullopt when there is none, or the file or its folder is not root's alone.
std::optional<ClientRecord> ReadClientRecord(std::uint32_t uid);
// Forgets the record of `uid` when it still names `pid`.
void RemoveClientRecord(std::uint32_t uid, std::uint32_t pid);
// Kills the process the record of `uid` names, when it is still that one
// (its start time), and forgets the record. With a `grace`, the process is
// first asked to end (SIGTERM) and killed only when it has not ended within
// that time. True when no recorded client runs any more.
bool EndRecordedClient(std::uint32_t uid, std::chrono::milliseconds grace = std::chrono::milliseconds(0));

}  // namespace platform::process

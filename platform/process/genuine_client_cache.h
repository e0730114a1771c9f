// Whether a process is its user's genuine client (genuine_process.h), for
// a reader that asks of many processes, often on a thread that must not
// wait: the firewall's signer rule, the access-control engine's program
// rules. Only the client the suite started for a user (its record) can be
// one; every other process of a user is told apart by that user's record,
// read again only when it changed (client_record_cache.h). The full check
// of the recorded client runs once for each client started (its pid and
// start time) and is kept, one for each user (several members may be
// logged on at once); a kept "genuine" holds only while that very process
// runs (one read of its start time), as a crashed client's record stays.
//
// Threads: any number at once.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "platform/process/client_record_cache.h"

namespace platform::process {

class GenuineClientCache {
 public:
  // Without waiting: false for a process that is not the recorded client
  // of `uid`, the kept verdict for the recorded one, nullopt when that one
  // has not been judged yet.
  std::optional<bool> Known(std::uint32_t pid, std::uint32_t uid);
  // The verdict, judging the recorded client when not done yet (reads its
  // maps: may take a moment).
  bool Judge(std::uint32_t pid, std::uint32_t uid);

 private:
  struct Judged {
    std::uint32_t pid = 0;
    std::uint64_t startTime = 0;
    bool genuine = false;
  };

  ClientRecordCache m_records;
  std::mutex m_lock;
  std::map<std::uint32_t, Judged> m_judged;  // by uid: its latest client's
};

}  // namespace platform::process

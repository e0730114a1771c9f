// A user's client record (client_record.h) for a reader that asks for it at
// every new connection of the user: the record is read again only when its
// file or its folder changed, so an unchanged record costs two lstat calls
// (one while there is none) instead of a path built from the root, an open,
// a read and a close. What was read is shared, not copied: an unchanged
// record costs no allocation either.
//
// Whatever changes the record changes the times of one of the two: it is
// replaced by a rename in its folder or removed (the folder's times), and
// any write to the file or change of its owner or mode changes the file's.
// Two changes within one tick of the file system's clock may leave the same
// times, so a record whose file or folder changed within the last second is
// read afresh every time until it has been still for that long.
//
// Threads: any number at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <optional>
#include <string>

#include "platform/process/client_record.h"

namespace platform::process {

class ClientRecordCache {
 public:
  // The wall clock (CLOCK_REALTIME), which file times follow; a test may
  // give another.
  using Clock = std::function<timespec()>;

  ClientRecordCache();
  explicit ClientRecordCache(Clock clock);

  // As ReadClientRecord(uid); null when there is none.
  std::shared_ptr<const ClientRecord> Read(std::uint32_t uid);

 private:
  // What a change to the record would change, of the file or its folder.
  struct Stamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;
    uid_t owner = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    bool operator==(const Stamp& other) const;
  };
  struct Entry {
    std::string root;    // the root the paths were made under
    std::string folder;  // UserClientFolder(uid)
    std::string file;    // ClientRecordFile(uid)
    Stamp folderStamp;
    Stamp fileStamp;
    bool settled = false;  // the stamps hold for what was read
    std::optional<ClientRecord> record;
  };

  static Stamp StampOf(const std::string& path);
  bool Settled(const Stamp& stamp) const;

  Clock m_clock;
  // Shared by the lookups, which every relay loop makes at each new
  // connection; taken alone only to put a record read afresh in place.
  std::shared_mutex m_lock;
  // By uid; an entry is replaced, never changed, so a reader keeps what
  // it took while another thread reads the record again.
  std::map<std::uint32_t, std::shared_ptr<const Entry>> m_entries;
};

}  // namespace platform::process

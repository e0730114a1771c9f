#include "platform/process/client_record_cache.h"

#include <sys/stat.h>

#include <mutex>
#include <utility>

#include "platform/folders/known_folders.h"

namespace platform::process {
namespace {

// Longer than any tick of a file system's clock.
constexpr std::time_t kStillSeconds = 1;

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

timespec WallClock() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

}  // namespace

bool ClientRecordCache::Stamp::operator==(const Stamp& other) const {
  return exists == other.exists && device == other.device && inode == other.inode && mode == other.mode &&
         owner == other.owner && size == other.size && SameTime(modified, other.modified) &&
         SameTime(changed, other.changed);
}

ClientRecordCache::ClientRecordCache() : ClientRecordCache(WallClock) {}

ClientRecordCache::ClientRecordCache(Clock clock) : m_clock(std::move(clock)) {}

ClientRecordCache::Stamp ClientRecordCache::StampOf(const std::string& path) {
  struct stat st {};
  Stamp stamp;
  if (::lstat(path.c_str(), &st) != 0) return stamp;
  stamp.exists = true;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.mode = st.st_mode;
  stamp.owner = st.st_uid;
  stamp.size = st.st_size;
  stamp.modified = st.st_mtim;
  stamp.changed = st.st_ctim;
  return stamp;
}

// Both times a second or more in the past; a time in the future (the clock
// set back) is never still.
bool ClientRecordCache::Settled(const Stamp& stamp) const {
  if (!stamp.exists) return true;
  const timespec now = m_clock();
  for (const timespec& at : {stamp.modified, stamp.changed}) {
    const std::int64_t seconds = static_cast<std::int64_t>(now.tv_sec) - at.tv_sec;
    if (seconds > kStillSeconds) continue;
    const std::int64_t nanoseconds = seconds * 1'000'000'000 + (now.tv_nsec - at.tv_nsec);
    if (nanoseconds < static_cast<std::int64_t>(kStillSeconds) * 1'000'000'000) return false;
  }
  return true;
}

namespace {

// The record of a kept entry, sharing the entry's life.
template <typename Entry>
std::shared_ptr<const ClientRecord> RecordOf(const std::shared_ptr<const Entry>& entry) {
  if (!entry->record) return nullptr;
  return std::shared_ptr<const ClientRecord>(entry, &*entry->record);
}

}  // namespace

std::shared_ptr<const ClientRecord> ClientRecordCache::Read(std::uint32_t uid) {
  const std::string_view root = folders::RootText();
  std::shared_ptr<const Entry> kept;
  {
    std::shared_lock guard(m_lock);
    const auto it = m_entries.find(uid);
    if (it != m_entries.end() && it->second->root == root) kept = it->second;
  }
  std::shared_ptr<Entry> fresh;
  if (!kept) {
    fresh = std::make_shared<Entry>();
    fresh->root = std::string(root);
    fresh->folder = folders::UserClientFolder(uid).native();
    fresh->file = ClientRecordFile(uid).native();
  }
  const Entry& paths = kept ? *kept : *fresh;
  // Taken before the record is read: a change after this is seen next
  // time.
  const Stamp folder = StampOf(paths.folder);
  const bool folderStill = kept && kept->settled && folder == kept->folderStamp;
  // A file that was not there can only appear through its folder, whose
  // times then change: the file needs no look of its own.
  const bool lookAtFile = folder.exists && (!folderStill || kept->fileStamp.exists);
  const Stamp file = lookAtFile ? StampOf(paths.file) : Stamp{};
  if (folderStill && file == kept->fileStamp) return RecordOf(kept);

  if (!fresh) {
    fresh = std::make_shared<Entry>();
    fresh->root = kept->root;
    fresh->folder = kept->folder;
    fresh->file = kept->file;
  }
  fresh->record = ReadClientRecord(uid);
  fresh->folderStamp = folder;
  fresh->fileStamp = file;
  fresh->settled = Settled(folder) && Settled(file);
  std::shared_ptr<const Entry> made = std::move(fresh);
  {
    std::unique_lock guard(m_lock);
    m_entries[uid] = made;
  }
  return RecordOf(made);
}

}  // namespace platform::process

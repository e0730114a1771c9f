// Files that several processes share and replace: whole-file replacement
// that a crash can never tear, an advisory lock per file, and the two kinds of
// folder such files live in (a folder shared by a group, and a user's own).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/base/unique_fd.h"

namespace platform::filestore {

// Replaces `path` with `bytes`: a temporary file in the same folder is
// written, flushed to disk and renamed over `path`, and the folder entry is
// flushed too. A reader, or a process that dies midway, sees the old content
// or the new one, never a part of either. `mode` is the new file's mode
// (before the umask is cleared for it). False when any step fails; the old
// file is then untouched and the temporary file removed.
bool ReplaceFileAtomically(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0664);

// Replaces the file `name` in `folder` with `bytes` without ever following a
// link: the folder itself is opened only when it is a real folder, and the
// new file is made anew beside the old and renamed over it, so a link put
// there in its place is replaced, never written through. False when the
// folder is a link or not a folder, or any step fails.
bool ReplaceFileInFolder(const std::filesystem::path& folder, std::string_view name, std::string_view bytes,
                         unsigned mode = 0644);

// Writes `bytes` over the start of the regular file `path` and cuts the
// file to their length, through one descriptor opened without following a
// link. For a file in a folder that does not let the caller replace it (a
// sticky folder and a file of someone else's) that the caller may write:
// only a file at least as long as `bytes`, with one name, is rewritten, so a
// writer that dies midway leaves the new bytes followed by the rest of the
// old ones, never less than either. Those who write the file must be held
// off meanwhile (a lock). False when the file is not such a file or a step
// fails.
bool ShrinkFileInPlace(const std::filesystem::path& path, std::string_view bytes);

// Gives the caller's own regular file its owner's write bit again, through
// the file itself: a link in its place is never followed. False when `path`
// is not a regular file of the caller's.
bool MakeOwnFileWritable(const std::filesystem::path& path);

// The whole file's bytes, read as ReadRegularFile reads a file someone else
// may have put there (platform/base/read_file.h): a regular file only, not
// through a link, within its default bound. False otherwise.
bool ReadWholeFile(const std::filesystem::path& path, std::string& bytes);

// The whole of a small record that only its folder's owner and group may
// have written: a regular file reached without following a link, with one
// name, of at most `maxBytes`, neither it nor its folder writable by
// others. False otherwise (a record anyone could have put or changed is not
// read).
bool ReadGroupRecord(const std::filesystem::path& path, std::size_t maxBytes, std::string& bytes);

// An exclusive flock on a lock file, held for the object's life. The lock
// file is created when missing (with `mode`) and never removed, so two
// processes always lock the same inode. Only a regular file reached without
// following a link is locked. A private lock (a mode without group or other
// bits) is held only on a file of the caller's own: a lock file someone else
// made first would leave the caller's lock doing nothing.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& lockFile, unsigned mode = 0664);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool IsHeld() const { return m_fd.Valid(); }

 private:
  UniqueFd m_fd;  // closing the last descriptor drops the lock
};

// Makes sure `folder` exists as a real folder (not a link) that every member
// of `groupName` may add to: created with missing parents, then given to that
// group (when the group exists and the caller may), mode 03775 (new files
// inherit the group; sticky, so that nobody replaces, renames or removes
// what another member wrote). An existing folder is used as it is. False when
// it cannot be made or is not a folder.
bool EnsureSharedFolder(const std::filesystem::path& folder, const std::string& groupName);

}  // namespace platform::filestore

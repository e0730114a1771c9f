#include "platform/nrvfire/engine/process_directory.h"

#include <sys/stat.h>

#include <filesystem>
#include <list>
#include <utility>

#include "platform/nrvfire/engine/signer_name.h"
#include "platform/process/client_record.h"
#include "platform/process/genuine_process.h"
#include "platform/process/process_identity.h"
#include "platform/process/sid.h"
#include "platform/text/codec.h"

namespace platform::nrvfire {
namespace {

ProcessFacts FactsOf(const platform::process::ProcessIdentity& identity) {
  ProcessFacts facts;
  facts.pid = identity.pid;
  facts.imagePath = platform::text::Utf8ToWide(identity.executable.native());
  facts.uid = identity.uid;
  return facts;
}

// Checking a signature reads the whole image, so the names are kept per
// file and version (size and change time); a replaced image is checked
// again.
class SignerCache {
 public:
  std::wstring Get(const std::filesystem::path& file) {
    std::optional<Key> key = KeyOf(file);
    if (!key) return {};
    if (auto known = Find(*key)) return *known;
    std::wstring name = SignerNameOfFile(file);
    std::lock_guard lock(mutex_);
    entries_.emplace_front(std::move(*key), name);
    if (entries_.size() > kMaxEntries) entries_.pop_back();
    return name;
  }

  // The name when this version of the file was checked before (an image
  // that cannot be read has none: known as empty).
  std::optional<std::wstring> Known(const std::filesystem::path& file) {
    const std::optional<Key> key = KeyOf(file);
    if (!key) return std::wstring();
    return Find(*key);
  }

 private:
  static constexpr std::size_t kMaxEntries = 256;
  struct Key {
    std::string path;
    std::uintmax_t size;
    long long time;
    bool operator==(const Key&) const = default;
  };

  // One stat: a connection's open asks this on the relay's loop.
  static std::optional<Key> KeyOf(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return Key{file.native(), static_cast<std::uintmax_t>(st.st_size),
               static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
  }

  std::optional<std::wstring> Find(const Key& key) {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_) {
      if (entry.first == key) return entry.second;
    }
    return std::nullopt;
  }

  std::mutex mutex_;
  std::list<std::pair<Key, std::wstring>> entries_;
};

// Which processes are the suite's own genuine client, the one kind of
// process whose signer the rules may see. A signed program is not enough:
// its user may run a copy of it, or the installed one with a library of
// their own loaded first, or trace it. Only the client that the suite
// started for its user (platform/process/client_record.h), found genuine
// (platform/process/genuine_process.h), is judged by its signature; every
// other process has no signer. A verdict is kept per process (pid and start
// time), so the full check runs once for each client started.
class GenuineClients {
 public:
  // nullopt when the process is the recorded client but not judged yet.
  std::optional<bool> Known(const ProcessFacts& process) {
    const std::optional<platform::process::ClientRecord> record = RecordOf(process);
    if (!record) return false;
    std::lock_guard lock(mutex_);
    if (judged_ && judged_->pid == record->pid && judged_->startTime == record->startTime) return judged_->genuine;
    return std::nullopt;
  }

  bool Judge(const ProcessFacts& process) {
    const std::optional<platform::process::ClientRecord> record = RecordOf(process);
    if (!record) return false;
    if (const std::optional<bool> known = Known(process)) return *known;
    bool genuine = false;
    if (const auto handle = platform::process::ProcessHandle::Open(record->pid)) {
      platform::process::GenuineRequirements requirements;
      requirements.uid = *process.uid;
      requirements.program = record->program;
      requirements.startTime = record->startTime;
      genuine = platform::process::CheckGenuineProcess(*handle, requirements) ==
                platform::process::GenuineVerdict::kGenuine;
    }
    std::lock_guard lock(mutex_);
    judged_ = Judged{record->pid, record->startTime, genuine};
    return genuine;
  }

 private:
  struct Judged {
    std::uint32_t pid = 0;
    std::uint64_t startTime = 0;
    bool genuine = false;
  };

  static std::optional<platform::process::ClientRecord> RecordOf(const ProcessFacts& process) {
    if (!process.uid || *process.uid == 0) return std::nullopt;
    std::optional<platform::process::ClientRecord> record = platform::process::ReadClientRecord(*process.uid);
    if (!record || record->pid != process.pid) return std::nullopt;
    return record;
  }

  std::mutex mutex_;
  std::optional<Judged> judged_;
};

class SystemProcessDirectory final : public IProcessDirectory {
 public:
  std::optional<ProcessFacts> Find(std::uint32_t pid) override {
    const auto identity = platform::process::ReadProcessIdentity(pid);
    if (!identity) return std::nullopt;
    return FactsOf(*identity);
  }

  std::wstring SignerOf(const ProcessFacts& process) override {
    if (process.imagePath.empty() || !clients_.Judge(process)) return {};
    return signers_.Get(std::filesystem::path(platform::text::WideToUtf8(process.imagePath)));
  }

  std::optional<std::wstring> KnownSignerOf(const ProcessFacts& process) override {
    if (process.imagePath.empty()) return std::wstring();
    const std::optional<bool> genuine = clients_.Known(process);
    if (!genuine) return std::nullopt;
    if (!*genuine) return std::wstring();
    return signers_.Known(std::filesystem::path(platform::text::WideToUtf8(process.imagePath)));
  }

 private:
  GenuineClients clients_;
  SignerCache signers_;
};

}  // namespace

std::shared_ptr<IProcessDirectory> MakeSystemProcessDirectory() { return std::make_shared<SystemProcessDirectory>(); }

std::wstring UserSidText(std::uint32_t uid) {
  return platform::process::SidToString(platform::process::UserSid(uid));
}

void FakeProcessDirectory::Add(const ProcessFacts& process, std::wstring signer) {
  std::lock_guard lock(mutex_);
  entries_[process.pid] = Entry{process, std::move(signer)};
}

void FakeProcessDirectory::Remove(std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  entries_.erase(pid);
}

std::optional<ProcessFacts> FakeProcessDirectory::Find(std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(pid);
  if (it == entries_.end()) return std::nullopt;
  return it->second.facts;
}

std::wstring FakeProcessDirectory::SignerOf(const ProcessFacts& process) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(process.pid);
  if (it == entries_.end()) return std::wstring();
  it->second.checked = true;
  return it->second.signer;
}

void FakeProcessDirectory::SetSignersLearnt(bool checked) {
  std::lock_guard lock(mutex_);
  learnt_ = checked;
}

std::optional<std::wstring> FakeProcessDirectory::KnownSignerOf(const ProcessFacts& process) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(process.pid);
  if (it == entries_.end()) return std::wstring();
  if (learnt_ && !it->second.checked) return std::nullopt;
  return it->second.signer;
}

}  // namespace platform::nrvfire

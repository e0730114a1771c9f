#include "platform/nrvfire/engine/process_directory.h"

#include <sys/stat.h>

#include <filesystem>
#include <list>
#include <optional>
#include <utility>

#include "platform/nrvfire/engine/signer_name.h"
#include "platform/process/genuine_client_cache.h"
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
    std::lock_guard lock(m_mutex);
    m_entries.emplace_front(std::move(*key), name);
    if (m_entries.size() > kMaxEntries) m_entries.pop_back();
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
    std::lock_guard lock(m_mutex);
    for (const auto& entry : m_entries) {
      if (entry.first == key) return entry.second;
    }
    return std::nullopt;
  }

  std::mutex m_mutex;
  std::list<std::pair<Key, std::wstring>> m_entries;
};

class SystemProcessDirectory final : public IProcessDirectory {
 public:
  std::optional<ProcessFacts> Find(std::uint32_t pid) override {
    const auto identity = platform::process::ReadProcessIdentity(pid);
    if (!identity) return std::nullopt;
    return FactsOf(*identity);
  }

  // Only the suite's genuine client is judged by its signature: a signed
  // program that its user runs (a copy, a preloaded or traced run) has no
  // signer for the rules (platform/process/genuine_client_cache.h).
  std::wstring SignerOf(const ProcessFacts& process) override {
    if (process.imagePath.empty() || !process.uid || !m_clients.Judge(process.pid, *process.uid)) return {};
    return m_signers.Get(std::filesystem::path(platform::text::WideToUtf8(process.imagePath)));
  }

  std::optional<std::wstring> KnownSignerOf(const ProcessFacts& process) override {
    if (process.imagePath.empty() || !process.uid) return std::wstring();
    const std::optional<bool> genuine = m_clients.Known(process.pid, *process.uid);
    if (!genuine) return std::nullopt;
    if (!*genuine) return std::wstring();
    return m_signers.Known(std::filesystem::path(platform::text::WideToUtf8(process.imagePath)));
  }

 private:
  platform::process::GenuineClientCache m_clients;
  SignerCache m_signers;
};

}  // namespace

std::shared_ptr<IProcessDirectory> MakeSystemProcessDirectory() { return std::make_shared<SystemProcessDirectory>(); }

std::wstring UserSidText(std::uint32_t uid) {
  // Asked for every new connection, mostly of the same few users: the last
  // text of each thread is kept (a SID's text goes through swprintf).
  thread_local std::optional<std::pair<std::uint32_t, std::wstring>> last;
  if (!last || last->first != uid) last.emplace(uid, platform::process::SidToString(platform::process::UserSid(uid)));
  return last->second;
}

void FakeProcessDirectory::Add(const ProcessFacts& process, std::wstring signer) {
  std::lock_guard lock(m_mutex);
  m_entries[process.pid] = Entry{process, std::move(signer)};
}

void FakeProcessDirectory::Remove(std::uint32_t pid) {
  std::lock_guard lock(m_mutex);
  m_entries.erase(pid);
}

std::optional<ProcessFacts> FakeProcessDirectory::Find(std::uint32_t pid) {
  std::lock_guard lock(m_mutex);
  const auto it = m_entries.find(pid);
  if (it == m_entries.end()) return std::nullopt;
  return it->second.facts;
}

std::wstring FakeProcessDirectory::SignerOf(const ProcessFacts& process) {
  std::lock_guard lock(m_mutex);
  const auto it = m_entries.find(process.pid);
  if (it == m_entries.end()) return std::wstring();
  it->second.checked = true;
  return it->second.signer;
}

void FakeProcessDirectory::SetSignersLearnt(bool checked) {
  std::lock_guard lock(m_mutex);
  m_learnt = checked;
}

std::optional<std::wstring> FakeProcessDirectory::KnownSignerOf(const ProcessFacts& process) {
  std::lock_guard lock(m_mutex);
  const auto it = m_entries.find(process.pid);
  if (it == m_entries.end()) return std::wstring();
  if (m_learnt && !it->second.checked) return std::nullopt;
  return it->second.signer;
}

}  // namespace platform::nrvfire

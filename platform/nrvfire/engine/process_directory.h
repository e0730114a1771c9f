// Where the engine learns who owns a connection: the program, the user and
// the signer of a process. The system's directory reads /proc (through
// platform/process); the simulator fills one of its own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace platform::nrvfire {

struct ProcessFacts {
  std::uint32_t pid = 0;
  // Full path of the image; empty when it cannot be read.
  std::wstring imagePath;
  // The user the process acts as.
  std::optional<std::uint32_t> uid;
};

class IProcessDirectory {
 public:
  virtual ~IProcessDirectory() = default;
  // The live process `pid`; nullopt when there is none.
  virtual std::optional<ProcessFacts> Find(std::uint32_t pid) = 0;
  // The signer's name of the process's image; empty when it is unsigned,
  // its signature does not hold, or the image is unknown. The system's
  // directory names a signer only for the suite's genuine client (its user's
  // own copies, preloaded or traced runs of a signed program have none). May
  // be slow (it checks a signature), so the engine asks only when a rule
  // needs it.
  virtual std::wstring SignerOf(const ProcessFacts& process) = 0;
  // SignerOf when it is known without checking a signature (the image's
  // signer was learnt before); nullopt when it would have to be checked.
  // Quick: a thread that must not wait may ask it.
  virtual std::optional<std::wstring> KnownSignerOf(const ProcessFacts& process) { return SignerOf(process); }
};

// The system's processes, read when asked.
std::shared_ptr<IProcessDirectory> MakeSystemProcessDirectory();

// The SID text of a uid: "S-1-5-18" for root, "S-1-22-1-<uid>" otherwise.
std::wstring UserSidText(std::uint32_t uid);

// Made-up processes, for the simulator and tests. Any thread may call.
class FakeProcessDirectory final : public IProcessDirectory {
 public:
  void Add(const ProcessFacts& process, std::wstring signer = {});
  void Remove(std::uint32_t pid);
  std::optional<ProcessFacts> Find(std::uint32_t pid) override;
  std::wstring SignerOf(const ProcessFacts& process) override;
  // With `checked` on, a signer is known without a check only after
  // SignerOf gave it (as the system's directory learns them); off at first.
  void SetSignersLearnt(bool checked);
  std::optional<std::wstring> KnownSignerOf(const ProcessFacts& process) override;

 private:
  struct Entry {
    ProcessFacts facts;
    std::wstring signer;
    bool checked = false;
  };
  bool m_learnt = false;
  std::mutex m_mutex;
  std::map<std::uint32_t, Entry> m_entries;
};

}  // namespace platform::nrvfire

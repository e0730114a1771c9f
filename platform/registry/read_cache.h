// What this process has read from one hive, kept while the hive's
// generation (generation.h) says that nothing has been written since.
//
// Entries carry the tag they were read under; the first lookup under a newer
// tag empties the cache. Missing keys and values are kept too, so a program
// that asks for an absent setting on every log line is as cheap as one that
// finds it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/base/win_types.h"
#include "platform/registry/key_store.h"

namespace platform::registry {

class ReadCache {
 public:
  struct KeyState {
    bool exists = false;
    KeyIdentity identity;
  };
  struct ValueState {
    LSTATUS status = ERROR_FILE_NOT_FOUND;
    DWORD type = 0;
    std::string data;  // the caller's form (value_file.h)
  };

  // Key paths are folded names joined by '\'; value names are folded.
  bool FindKey(std::uint64_t tag, const std::wstring& path, KeyState& out);
  void PutKey(std::uint64_t tag, const std::wstring& path, const KeyState& state);
  // Finds a value together with the state of its key.
  bool FindValue(std::uint64_t tag, const std::wstring& path, const std::wstring& name,
                 KeyState& key, ValueState& out);
  void PutValue(std::uint64_t tag, const std::wstring& path, const KeyState& key,
                const std::wstring& name, ValueState state);

 private:
  struct KeyEntry {
    KeyState state;
    std::unordered_map<std::wstring, ValueState> values;
  };
  // Called with m_mu held: forgets everything read under an older tag.
  void Retag(std::uint64_t tag);

  std::mutex m_mu;
  std::uint64_t m_tag = 0;
  bool m_tagged = false;
  std::size_t m_valueCount = 0;
  std::unordered_map<std::wstring, KeyEntry> m_keys;
};

}  // namespace platform::registry

#include "common/idna/idna_host_lookup.h"

#include <cstring>
#include <vector>

#include "common/idna/idna.h"

namespace common::idna {
namespace {

// The resolver's entry is per thread and so is the alias list we give it.
void PrependAlias(HostEntry* entry, char* alias) {
  thread_local std::vector<char*> aliases;
  std::vector<char*> list{alias};
  for (char** p = entry->h_aliases; p != nullptr && *p != nullptr; ++p) list.push_back(*p);
  list.push_back(nullptr);
  aliases.swap(list);
  entry->h_aliases = aliases.data();
}

}  // namespace

CIdnaHostLookup::CIdnaHostLookup() { m_name[0] = '\0'; }

HostEntry* CIdnaHostLookup::LookUpName(const char* name) {
  return platform::hostdb::GetHostByName(name);
}

HostEntry* CIdnaHostLookup::LookUpAddr(const char* address, int length, int family) {
  return platform::hostdb::GetHostByAddr(address, length, family);
}

void CIdnaHostLookup::CopyName(const char* name) {
  const std::size_t n = strnlen(name, kNameBufferSize - 1);
  std::memmove(m_name, name, n);  // the name may already lie in the buffer
  m_name[n] = '\0';
}

HostEntry* CIdnaHostLookup::GetHostByName(const char* name) {
  if (name == nullptr) return nullptr;
  if (HostEntry* entry = LookUpName(name)) return entry;
  CopyName(name);
  std::size_t size = kNameBufferSize;
  if (!IDNA_convert_to_ACE(m_name, &size)) return nullptr;
  HostEntry* entry = LookUpName(m_name);
  if (entry != nullptr) PrependAlias(entry, m_name);
  return entry;
}

HostEntry* CIdnaHostLookup::GetHostByAddr(const char* address, int length, int family) {
  HostEntry* entry = LookUpAddr(address, length, family);
  if (entry == nullptr || entry->h_name == nullptr) return nullptr;
  char* ace_name = entry->h_name;
  if (DecodeHostName(ace_name) != nullptr) {
    PrependAlias(entry, ace_name);
    entry->h_name = m_name;
  }
  return entry;
}

const char* CIdnaHostLookup::DecodeHostName(const char* name, int* error) {
  if (name == nullptr) return nullptr;
  CopyName(name);
  std::size_t length = 0;
  const bool ok = IDNA_convert_from_ACE_narrow(m_name, &length);
  if (error != nullptr) *error = IDNA_last_error();
  return ok ? m_name : nullptr;
}

}  // namespace common::idna

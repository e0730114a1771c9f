// Host look-ups in the form Winsock gives them: a host entry with the name,
// its aliases and its addresses, kept per thread by the resolver and valid
// until the same thread's next look-up. Address families carry their Winsock
// numbers.
#pragma once

namespace platform::hostdb {

inline constexpr short kFamilyInet = 2;    // Winsock AF_INET
inline constexpr short kFamilyInet6 = 23;  // Winsock AF_INET6

// The fields and their meaning are Winsock's HOSTENT: h_aliases and
// h_addr_list end with a null entry; each address is h_length bytes in
// network order. The caller may repoint the fields; the storage they first
// point to belongs to the resolver.
struct HostEntry {
  char* h_name;
  char** h_aliases;
  short h_addrtype;
  short h_length;
  char** h_addr_list;
};

// The IPv4 entry of a host name (host files first, then DNS), or null.
HostEntry* GetHostByName(const char* name);

// The entry of an address of `length` bytes in the given Winsock family
// (kFamilyInet or kFamilyInet6), or null.
HostEntry* GetHostByAddr(const char* address, int length, int family);

}  // namespace platform::hostdb

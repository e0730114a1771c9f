// Host look-ups that understand internationalised names: a name that the
// resolver does not know is tried once more in its ACE form, and the name of
// an address is given in its decoded form.
//
// The entries returned are the resolver's per-thread entry, with fields that
// may point into this object's buffer: the object must outlive the use of a
// result, and one object serves one thread at a time.
#pragma once

#include <cstddef>

#include "platform/hostdb/host_db.h"

namespace common::idna {

using platform::hostdb::HostEntry;

class CIdnaHostLookup {
 public:
  static constexpr std::size_t kNameBufferSize = 512;

  CIdnaHostLookup();
  virtual ~CIdnaHostLookup() = default;
  CIdnaHostLookup(const CIdnaHostLookup&) = delete;
  CIdnaHostLookup& operator=(const CIdnaHostLookup&) = delete;

  // The entry of the name as given, else of its ACE form, whose alias list
  // then begins with that ACE name. Null when neither is found or the name
  // does not convert.
  HostEntry* GetHostByName(const char* name);

  // The entry of an address (Winsock family numbers). When its name decodes,
  // the decoded name becomes the entry's name and the name as the resolver
  // gave it becomes the first alias. Null when there is no entry or no name.
  HostEntry* GetHostByAddr(const char* address, int length, int family);

  // The name (cut at 511 bytes) with its "xn--" labels decoded into the
  // module's code page, in this object's buffer; null on failure. `error`, when
  // given, receives the module's last error code.
  const char* DecodeHostName(const char* name, int* error = nullptr);

 protected:
  // The system resolver's look-ups.
  virtual HostEntry* LookUpName(const char* name);
  virtual HostEntry* LookUpAddr(const char* address, int length, int family);

 private:
  void CopyName(const char* name);

  char m_name[kNameBufferSize];
};

}  // namespace common::idna

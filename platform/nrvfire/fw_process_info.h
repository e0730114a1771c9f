// What the engine knows of the system's processes, for a point product that
// needs the user or program behind a connection.
//
// Both objects are reference counted: whoever obtains one owns one reference
// and calls Release once. Any thread may call; no call throws.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/win_types.h"
#include "platform/nrvfire/fw_types.h"

namespace NrvFire {

// One process as it was when asked for.
class IProcessInfo {
 public:
  virtual std::uint64_t GetProcessId() const = 0;
  // Full path of the image; empty when it cannot be read.
  virtual std::wstring GetImagePath() const = 0;
  // The SID text of the user it runs as ("S-1-5-18" for root,
  // "S-1-22-1-<uid>" for the others); empty when unknown.
  virtual std::wstring GetUserSid() const = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IProcessInfo() = default;
};

class IProcessInfoService {
 public:
  // The live process `processId`; `flags` must be 0. FWSTATUS_NOT_FOUND
  // when there is no such process.
  virtual FWSTATUS GetProcessInfo(std::uint64_t processId, std::uint32_t flags, IProcessInfo** info) = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IProcessInfoService() = default;
};

}  // namespace NrvFire

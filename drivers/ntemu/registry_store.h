// The few registry-store operations that the kernel's registry view needs,
// kept apart so that the Win32 registry names never meet the kernel's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ntemu::store {

using Key = void*;

enum class Result { Ok, NotFound, AccessDenied, InvalidParameter, InvalidHandle, NoMemory, Other };

Key MachineRoot();
Key UsersRoot();
Result Open(Key root, const std::wstring& sub, std::uint32_t access, Key& out);
// `created` tells whether the key was new.
Result Create(Key root, const std::wstring& sub, std::uint32_t options, std::uint32_t access, Key& out,
              bool& created);
// String data come back as the store's wide text bytes (wchar_t units).
Result Query(Key key, const std::wstring& name, std::uint32_t& type, std::vector<std::uint8_t>& data);
Result Set(Key key, const std::wstring& name, std::uint32_t type, const std::vector<std::uint8_t>& data);
void Close(Key key);

}  // namespace ntemu::store

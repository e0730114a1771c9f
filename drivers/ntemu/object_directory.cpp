// The object directory: the names of devices, drivers and symbolic links,
// the directories those names imply, and the lookups by name.
#include <algorithm>
#include <cstring>
#include <map>

#include "drivers/ntemu/kernel_state.h"
#include "drivers/ntemu/ntkernel.h"

using namespace ntemu;

struct OBJECT_TYPE {
  const char* name;
};

namespace {

OBJECT_TYPE g_deviceType{"Device"};
OBJECT_TYPE g_driverType{"Driver"};
POBJECT_TYPE g_deviceTypePointer = &g_deviceType;
POBJECT_TYPE g_driverTypePointer = &g_driverType;

// How many symbolic links a lookup follows before it gives up (as the object
// manager's reparse limit).
constexpr int kMaxLinkHops = 32;

constexpr char16_t kRoot[] = u"\\";
// The directories every system has, even while empty.
const char16_t* const kStandardDirectories[] = {u"\\Device", u"\\Driver"};

struct Entry {
  std::u16string name;
  std::u16string type;
};

// Calls `visit(name, type)` for every named object.
template <class Visit>
void EachName(const EmulatedKernel::State& state, Visit visit) {
  for (const auto& device : state.devices) {
    if (!device->deleted && !device->name.empty()) visit(device->name, u"Device");
  }
  for (const auto& driver : state.drivers) visit(driver->name, u"Driver");
  for (const auto& [upper, link] : state.links) visit(link.first, u"SymbolicLink");
  for (const char16_t* directory : kStandardDirectories) visit(directory, u"Directory");
}

std::u16string Prefix(const std::u16string& upperDirectory) {
  return upperDirectory == kRoot ? upperDirectory : upperDirectory + u"\\";
}

// The entries of a directory in name order; a name further down gives its
// folder as a directory entry.
std::vector<Entry> ListDirectory(const EmulatedKernel::State& state, const std::u16string& upperDirectory) {
  const std::u16string prefix = Prefix(upperDirectory);
  std::map<std::u16string, Entry> entries;
  EachName(state, [&](const std::u16string& name, const char16_t* type) {
    if (name.size() <= prefix.size() || UpperName(name).compare(0, prefix.size(), prefix) != 0) return;
    Entry entry{name.substr(prefix.size()), type};
    std::size_t cut = entry.name.find(u'\\');
    if (cut != std::u16string::npos) {
      entry.name.resize(cut);
      entry.type = u"Directory";
    }
    if (!entry.name.empty()) entries.emplace(UpperName(entry.name), std::move(entry));
  });
  std::vector<Entry> out;
  for (auto& [upper, entry] : entries) out.push_back(std::move(entry));
  return out;
}

// The root, the standard directories, and every folder some name lies below.
bool DirectoryExists(const EmulatedKernel::State& state, const std::u16string& upperDirectory) {
  if (upperDirectory == kRoot) return true;
  for (const char16_t* directory : kStandardDirectories) {
    if (UpperName(directory) == upperDirectory) return true;
  }
  const std::u16string prefix = Prefix(upperDirectory);
  bool below = false;
  EachName(state, [&](const std::u16string& name, const char16_t*) {
    below = below || (name.size() > prefix.size() && UpperName(name).compare(0, prefix.size(), prefix) == 0);
  });
  return below;
}

ULONG TextBytes(const Entry& entry) {
  return static_cast<ULONG>((entry.name.size() + 1 + entry.type.size() + 1) * sizeof(WCHAR));
}

UNICODE_STRING PutText(WCHAR*& at, const std::u16string& text) {
  std::memcpy(at, text.data(), text.size() * sizeof(WCHAR));
  at[text.size()] = 0;
  UNICODE_STRING counted{static_cast<USHORT>(text.size() * sizeof(WCHAR)),
                         static_cast<USHORT>((text.size() + 1) * sizeof(WCHAR)), at};
  at += text.size() + 1;
  return counted;
}

}  // namespace

POBJECT_TYPE* IoDeviceObjectType = &g_deviceTypePointer;
POBJECT_TYPE* IoDriverObjectType = &g_driverTypePointer;

NTSTATUS ObReferenceObjectByName(UNICODE_STRING* name, ULONG, ACCESS_STATE*, ACCESS_MASK, POBJECT_TYPE type,
                                 KPROCESSOR_MODE, PVOID, PVOID* object) {
  if (!CheckIrqlAtMost(PASSIVE_LEVEL, "ObReferenceObjectByName")) return STATUS_UNSUCCESSFUL;
  if (name == nullptr || object == nullptr) return STATUS_INVALID_PARAMETER;
  *object = nullptr;
  std::u16string upper = UpperName(FromCounted(name));
  if (upper.empty() || upper[0] != u'\\') return STATUS_OBJECT_NAME_INVALID;
  EmulatedKernel::State& state = Kernel().state();
  std::lock_guard lock(state.objectMutex);
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    auto link = state.links.find(upper);
    if (link == state.links.end()) break;
    upper = UpperName(link->second.second);
  }
  if (KernelDevice* device = FindNamedDevice(state, upper)) {
    if (type != nullptr && type != &g_deviceType) return STATUS_OBJECT_TYPE_MISMATCH;
    if ((device->object.Flags & DO_DEVICE_INITIALIZING) != 0) return STATUS_NO_SUCH_DEVICE;
    ++state.references[&device->object];
    *object = &device->object;
    return STATUS_SUCCESS;
  }
  for (const auto& driver : state.drivers) {
    if (UpperName(driver->name) != upper) continue;
    if (type != nullptr && type != &g_driverType) return STATUS_OBJECT_TYPE_MISMATCH;
    ++state.references[driver->object];
    *object = driver->object;
    return STATUS_SUCCESS;
  }
  // A link that still leads on, or a directory.
  if (NameTaken(state, upper) || DirectoryExists(state, upper)) return STATUS_OBJECT_TYPE_MISMATCH;
  return STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS ZwOpenDirectoryObject(HANDLE* directory, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes) {
  if (!CheckIrqlAtMost(PASSIVE_LEVEL, "ZwOpenDirectoryObject")) return STATUS_UNSUCCESSFUL;
  // Names relative to another directory are not used by the drivers here.
  if (directory == nullptr || attributes == nullptr || attributes->ObjectName == nullptr ||
      attributes->RootDirectory != nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  *directory = nullptr;
  std::u16string name = FromCounted(attributes->ObjectName);
  std::u16string upper = UpperName(name);
  if (upper.empty() || upper[0] != u'\\' || (upper.size() > 1 && upper.back() == u'\\')) {
    return STATUS_OBJECT_NAME_INVALID;
  }
  {
    EmulatedKernel::State& state = Kernel().state();
    std::lock_guard lock(state.objectMutex);
    if (!DirectoryExists(state, upper)) {
      return NameTaken(state, upper) ? STATUS_OBJECT_TYPE_MISMATCH : STATUS_OBJECT_NAME_NOT_FOUND;
    }
  }
  HandleEntry entry{HandleEntry::Kind::Directory};
  entry.access = access;
  entry.path = name;
  *directory = InsertHandle(std::move(entry));
  return STATUS_SUCCESS;
}

NTSTATUS ZwQueryDirectoryObject(HANDLE directory, PVOID buffer, ULONG length, BOOLEAN returnSingleEntry,
                                BOOLEAN restartScan, ULONG* context, ULONG* returnLength) {
  if (!CheckIrqlAtMost(PASSIVE_LEVEL, "ZwQueryDirectoryObject")) return STATUS_UNSUCCESSFUL;
  HandleEntry handle{HandleEntry::Kind::Directory};
  if (!LookupHandle(directory, HandleEntry::Kind::Directory, handle, "ZwQueryDirectoryObject")) {
    return STATUS_INVALID_HANDLE;
  }
  if (context == nullptr || (buffer == nullptr && length != 0)) return STATUS_INVALID_PARAMETER;
  std::vector<Entry> entries;
  {
    EmulatedKernel::State& state = Kernel().state();
    std::lock_guard lock(state.objectMutex);
    entries = ListDirectory(state, UpperName(handle.path));
  }
  const std::size_t start = restartScan ? 0 : *context;
  if (returnLength != nullptr) *returnLength = 0;
  if (start >= entries.size()) return STATUS_NO_MORE_ENTRIES;
  // Each entry takes its slot and its two texts; one slot more ends the array.
  const std::size_t wanted = returnSingleEntry ? 1 : entries.size() - start;
  std::size_t count = 0;
  std::size_t textBytes = 0;
  while (count < wanted) {
    std::size_t next = textBytes + TextBytes(entries[start + count]);
    if ((count + 2) * sizeof(OBJECT_DIRECTORY_INFORMATION) + next > length) break;
    textBytes = next;
    ++count;
  }
  if (count == 0) {
    if (returnLength != nullptr) *returnLength = 2 * sizeof(OBJECT_DIRECTORY_INFORMATION) + TextBytes(entries[start]);
    return STATUS_BUFFER_TOO_SMALL;
  }
  auto* slots = static_cast<OBJECT_DIRECTORY_INFORMATION*>(buffer);
  auto* text = reinterpret_cast<WCHAR*>(slots + count + 1);
  for (std::size_t i = 0; i < count; ++i) {
    slots[i].Name = PutText(text, entries[start + i].name);
    slots[i].TypeName = PutText(text, entries[start + i].type);
  }
  slots[count] = OBJECT_DIRECTORY_INFORMATION{};
  *context = static_cast<ULONG>(start + count);
  if (returnLength != nullptr) {
    *returnLength = static_cast<ULONG>((count + 1) * sizeof(OBJECT_DIRECTORY_INFORMATION) + textBytes);
  }
  return start + count < entries.size() && !returnSingleEntry ? STATUS_MORE_ENTRIES : STATUS_SUCCESS;
}

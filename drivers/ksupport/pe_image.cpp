#include "drivers/ksupport/pe_image.h"

#include <cstring>

#include "drivers/ksupport/wide_string.h"

namespace ksupport {
namespace {

constexpr USHORT kDosMagic = 0x5A4D;  // "MZ"
constexpr ULONG kPeSignature = 0x00004550;  // "PE\0\0"
constexpr USHORT kMagicPe32 = 0x10B;
constexpr USHORT kMagicPe32Plus = 0x20B;
constexpr ULONG kDiscardable = 0x02000000;
constexpr SIZE_T kFileHeaderBytes = 20;
constexpr SIZE_T kSectionHeaderBytes = 40;
constexpr ULONG kExportDirectoryBytes = 40;

// Export directory fields.
constexpr ULONG kExportName = 12, kExportBase = 16, kExportFunctions = 20, kExportNames = 24,
                kExportFunctionTable = 28, kExportNameTable = 32, kExportOrdinalTable = 36;

}  // namespace

bool PeImageView::Read32(SIZE_T offset, ULONG& value) const {
  if (offset > m_size || m_size - offset < 4) return false;
  std::memcpy(&value, m_base + offset, 4);
  return true;
}

bool PeImageView::Read16(SIZE_T offset, USHORT& value) const {
  if (offset > m_size || m_size - offset < 2) return false;
  std::memcpy(&value, m_base + offset, 2);
  return true;
}

PeImageView::PeImageView(const void* base, SIZE_T size) {
  if (base == nullptr || !MmIsAddressValid(base) || size < kMinimumImageSize) return;
  m_base = static_cast<const UCHAR*>(base);
  m_size = size;
  SIZE_T nt = 0;
  USHORT dos = 0;
  if (Read16(0, dos) && dos == kDosMagic) {
    ULONG lfanew = 0;
    if (!Read32(60, lfanew)) return;
    nt = lfanew;
  }
  ULONG signature = 0;
  if (!Read32(nt, signature) || signature != kPeSignature) return;
  USHORT sections = 0, optionalBytes = 0, magic = 0;
  SIZE_T file = nt + 4;
  SIZE_T optional = file + kFileHeaderBytes;
  if (!Read16(file + 2, sections) || !Read16(file + 16, optionalBytes) || !Read16(optional, magic)) return;
  SIZE_T countOffset = 0;
  if (magic == kMagicPe32) {
    countOffset = optional + 92;
    m_directoriesOffset = optional + 96;
  } else if (magic == kMagicPe32Plus) {
    countOffset = optional + 108;
    m_directoriesOffset = optional + 112;
  } else {
    return;
  }
  ULONG count = 0;
  if (!Read32(countOffset, count)) return;
  // Only directories that lie inside the optional header and the image count.
  SIZE_T optionalEnd = optional + optionalBytes;
  if (optionalEnd > m_size) optionalEnd = m_size;
  SIZE_T room = optionalEnd > m_directoriesOffset ? (optionalEnd - m_directoriesOffset) / 8 : 0;
  m_directoryCount = static_cast<ULONG>(count < room ? count : room);
  m_headers = true;
  if (optionalBytes % 4 != 0) return;  // no section table: nothing is valid
  ULONG used = sections < kMaxSections ? sections : kMaxSections;
  for (ULONG i = 0; i < used; ++i) {
    SIZE_T at = optional + optionalBytes + i * kSectionHeaderBytes;
    Section s{};
    if (!Read32(at + 12, s.virtualAddress) || !Read32(at + 16, s.rawSize) || !Read32(at + 36, s.characteristics)) {
      break;
    }
    m_sections[m_sectionCount++] = s;
  }
}

const PeImageView::Section* PeImageView::SectionOf(ULONG rva) const {
  for (ULONG i = 0; i < m_sectionCount; ++i) {
    const Section& s = m_sections[i];
    std::uint64_t end = std::uint64_t{s.virtualAddress} + s.rawSize;
    if (rva >= s.virtualAddress && rva < end && end <= m_size) return &s;
  }
  return nullptr;
}

bool PeImageView::ValidItem(ULONG rva, ULONG length) const {
  const Section* s = SectionOf(rva);
  if (s == nullptr || (s->characteristics & kDiscardable) != 0) return false;
  return std::uint64_t{rva} + length <= std::uint64_t{s->virtualAddress} + s->rawSize;
}

bool PeImageView::ValidText(ULONG rva) const {
  const Section* s = SectionOf(rva);
  if (s == nullptr || (s->characteristics & kDiscardable) != 0) return false;
  std::uint64_t end = std::uint64_t{s->virtualAddress} + s->rawSize;
  for (std::uint64_t at = rva; at < end && at < std::uint64_t{rva} + kMaxExportText; ++at) {
    if (m_base[at] == 0) return true;
  }
  return false;
}

bool PeImageView::Directory(ULONG index, ULONG& rva, ULONG& size) const {
  if (!m_headers || index >= m_directoryCount) return false;
  return Read32(m_directoriesOffset + index * 8, rva) && Read32(m_directoriesOffset + index * 8 + 4, size) && rva != 0;
}

const char* PeImageView::ExportName() const {
  ULONG dir = 0, dirSize = 0, name = 0;
  if (!Directory(0, dir, dirSize) || !ValidItem(dir, kExportDirectoryBytes) || !Read32(dir + kExportName, name)) {
    return nullptr;
  }
  return TextAt(name);
}

bool PeImageView::FindExport(const WCHAR* routine, const void*& address, const char*& forwarder) const {
  address = nullptr;
  forwarder = nullptr;
  ULONG dir = 0, dirSize = 0;
  if (routine == nullptr || !Directory(0, dir, dirSize) || !ValidItem(dir, kExportDirectoryBytes)) return false;
  ULONG base = 0, functions = 0, names = 0, functionTable = 0, nameTable = 0, ordinalTable = 0;
  if (!Read32(dir + kExportBase, base) || !Read32(dir + kExportFunctions, functions) ||
      !Read32(dir + kExportNames, names) || !Read32(dir + kExportFunctionTable, functionTable) ||
      !Read32(dir + kExportNameTable, nameTable) || !Read32(dir + kExportOrdinalTable, ordinalTable)) {
    return false;
  }
  ULONG index = 0;
  if (routine[0] == u'#' && routine[1] != 0) {
    std::uint64_t ordinal = 0;
    for (const WCHAR* p = routine + 1; *p != 0; ++p) {
      if (!WideIsDigit(*p)) return false;
      ordinal = ordinal * 10 + (*p - u'0');
      if (ordinal > 0xFFFFFFFF) return false;
    }
    if (ordinal < base) return false;
    index = static_cast<ULONG>(ordinal - base);
  } else {
    if (names == 0 || !ValidItem(nameTable, names * 4ULL > 0xFFFFFFFF ? 0xFFFFFFFF : names * 4) ||
        !ValidItem(ordinalTable, names * 2ULL > 0xFFFFFFFF ? 0xFFFFFFFF : names * 2)) {
      return false;
    }
    // The name table is sorted: halve the range until the name is found.
    ULONG low = 0, high = names;
    bool found = false;
    while (low < high) {
      ULONG middle = low + (high - low) / 2;
      ULONG nameRva = 0;
      if (!Read32(nameTable + SIZE_T{middle} * 4, nameRva)) return false;
      const char* name = TextAt(nameRva);
      if (name == nullptr) return false;
      int order = AsciiCompareWide(name, routine);
      if (order == 0) {
        USHORT ordinalIndex = 0;
        if (!Read16(ordinalTable + SIZE_T{middle} * 2, ordinalIndex)) return false;
        index = ordinalIndex;
        found = true;
        break;
      }
      if (order < 0) low = middle + 1;
      else high = middle;
    }
    if (!found) return false;
  }
  if (index >= functions) return false;
  ULONG functionRva = 0;
  std::uint64_t entry = std::uint64_t{functionTable} + std::uint64_t{index} * 4;
  if (entry > 0xFFFFFFFF || !ValidItem(static_cast<ULONG>(entry), 4) || !Read32(entry, functionRva)) return false;
  if (functionRva >= dir && std::uint64_t{functionRva} < std::uint64_t{dir} + dirSize) {
    forwarder = TextAt(functionRva);
    return forwarder != nullptr;
  }
  if (functionRva >= m_size) return false;
  address = m_base + functionRva;
  return true;
}

}  // namespace ksupport

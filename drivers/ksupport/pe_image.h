// A bounds-checked view of a PE image in memory (PE32 or PE32+) and the
// lookup of its exports. Every offset the image gives is checked against
// the image's size and its sections before it is read: a malformed image
// finds nothing rather than faulting.
#pragma once

#include "drivers/ntemu/ntkernel.h"

namespace ksupport {

inline constexpr ULONG kMinimumImageSize = 4000;
inline constexpr ULONG kMaxSections = 30;
inline constexpr ULONG kMaxExportText = 300;

class PeImageView {
 public:
  // The base must be a valid address and the size at least 4000 bytes.
  PeImageView(const void* base, SIZE_T size);

  bool HasHeaders() const { return m_headers; }
  const UCHAR* base() const { return m_base; }
  SIZE_T size() const { return m_size; }

  // Whether [rva, rva + length) lies in one section that ends within the
  // image and is not discardable.
  bool ValidItem(ULONG rva, ULONG length) const;
  // Whether a NUL-terminated text starts at `rva` and ends within 300 bytes
  // and within its section.
  bool ValidText(ULONG rva) const;
  const char* TextAt(ULONG rva) const { return ValidText(rva) ? reinterpret_cast<const char*>(m_base + rva) : nullptr; }

  // Data directory `index`: false when the image has none.
  bool Directory(ULONG index, ULONG& rva, ULONG& size) const;

  // The export directory's own name ("ntoskrnl.exe"), or null.
  const char* ExportName() const;

  // Resolves `routine` (a name, or "#" and a decimal ordinal) among the
  // exports. On success either `address` is set, or `forwarder` points to the
  // forwarder text (checked) when the export is forwarded.
  bool FindExport(const WCHAR* routine, const void*& address, const char*& forwarder) const;

 private:
  struct Section {
    ULONG virtualAddress;
    ULONG rawSize;
    ULONG characteristics;
  };
  // The section holding `rva`, or null.
  const Section* SectionOf(ULONG rva) const;
  bool Read32(SIZE_T offset, ULONG& value) const;
  bool Read16(SIZE_T offset, USHORT& value) const;

  const UCHAR* m_base = nullptr;
  SIZE_T m_size = 0;
  bool m_headers = false;
  SIZE_T m_directoriesOffset = 0;
  ULONG m_directoryCount = 0;
  Section m_sections[kMaxSections] = {};
  ULONG m_sectionCount = 0;
};

}  // namespace ksupport

// The toast bridge's interface: desktop notifications of two lines under the
// product's application identity, and the start-menu link that carries that
// identity. The library libtoastbridge.so exports CreateNRVToast; the client
// and the configuration tool load it at run time and find the export by
// name. Results are HRESULT values: 0 success, negative a failure.
#pragma once

#include <cstdint>

class INRVToast {
 public:
  // Ends the object (no virtual destructor: the library deletes it).
  virtual void Release() = 0;
  // Writes the start-menu link, a desktop entry named by the application
  // identity, in the user's applications folder. `linkName` (with its
  // extension, which is dropped) becomes the entry's name. 0 written; 1 the
  // link exists already or the folder cannot be determined; negative on
  // failure.
  virtual std::int32_t CreateShortcut(const wchar_t* linkName) = 0;
  // Shows one notification: the title line and the text line, both plain
  // text (escaped where the desktop reads markup).
  virtual std::int32_t DisplayToast(const wchar_t* line1, const wchar_t* line2) = 0;

 protected:
  ~INRVToast() = default;
};

// The library's export: a new object, null when memory is exhausted.
using CreateNRVToastFunction = INRVToast* (*)();
inline constexpr const char* kCreateNRVToastExport = "CreateNRVToast";
// The application identity: the desktop entry's id ("Norvane.Lookward.desktop").
inline constexpr const char* kToastAppId = "Norvane.Lookward";
// The library's file in the install folder.
inline constexpr const wchar_t* kToastBridgeFileName = L"libtoastbridge.so";

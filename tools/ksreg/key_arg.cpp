#include "tools/ksreg/key_arg.h"

#include "platform/registry/key_name.h"

namespace ksreg {

bool ParseKeyArg(std::wstring_view text, KeyArg& out) {
  std::size_t slash = text.find(L'\\');
  std::wstring_view root = text.substr(0, slash);
  std::wstring_view rest =
      slash == std::wstring_view::npos ? std::wstring_view() : text.substr(slash + 1);
  using platform::registry::NamesEqual;
  struct Root {
    const wchar_t* shortName;
    const wchar_t* longName;
    HKEY key;
  };
  const Root roots[] = {{L"HKLM", L"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
                        {L"HKCU", L"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
                        {L"HKU", L"HKEY_USERS", HKEY_USERS}};
  for (const Root& r : roots) {
    if (!NamesEqual(root, r.shortName) && !NamesEqual(root, r.longName)) continue;
    if (!rest.empty() && rest.back() == L'\\') rest.remove_suffix(1);
    if (!rest.empty()) {
      std::vector<std::wstring> names;
      if (platform::registry::SplitKeyPath(rest, names) != ERROR_SUCCESS) return false;
    } else if (slash != std::wstring_view::npos && text.size() > slash + 1) {
      return false;  // "HKLM\\"
    }
    out.root = r.key;
    out.rootName = r.longName;
    out.path.assign(rest);
    return true;
  }
  return false;
}

}  // namespace ksreg

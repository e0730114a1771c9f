#include "tools/ksreg/ksreg_commands.h"

#include <fstream>
#include <optional>

#include "platform/registry/key_name.h"
#include "platform/registry/reg_key.h"
#include "platform/registry/winreg.h"
#include "platform/text/codec.h"
#include "tools/ksreg/key_arg.h"
#include "tools/ksreg/value_text.h"

namespace ksreg {
namespace {

using platform::registry::NamesEqual;
using platform::registry::RegKey;

const wchar_t kDone[] = L"The operation completed successfully.\n";
const wchar_t kCanceled[] = L"The operation was canceled by the user.\n";

const wchar_t kUsage[] =
    L"Usage:\n"
    L"  ksreg query  <key> [/v name | /ve] [/s]\n"
    L"  ksreg add    <key> [/v name | /ve] [/t type] [/s separator] [/d data] [/f]\n"
    L"  ksreg delete <key> [/v name | /ve | /va] [/f]\n"
    L"  ksreg export <key> <file> [/y]\n"
    L"\n"
    L"  <key>  HKLM, HKCU or HKU (or HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER,\n"
    L"         HKEY_USERS), then \\ and the sub-key: HKLM\\Software\\Brackwater\n"
    L"  type   REG_SZ (default), REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD,\n"
    L"         REG_QWORD, REG_BINARY, REG_NONE\n"
    L"  data   numbers in decimal or 0x hex; binary as hex digits; the strings\n"
    L"         of REG_MULTI_SZ split at the separator (default \\0)\n"
    L"  /f     no question before overwriting or deleting\n";

struct Options {
  std::optional<std::wstring> value;  // /v name; /ve gives ""
  bool allValues = false;             // /va
  bool recurse = false;               // /s (query)
  std::optional<std::wstring> separator;
  std::optional<std::wstring> type;
  std::optional<std::wstring> data;
  bool force = false;
  bool overwrite = false;  // /y (export)
  std::vector<std::wstring> positional;
};

bool IsOption(const std::wstring& arg, const wchar_t* name) {
  return arg.size() >= 2 && (arg[0] == L'/' || arg[0] == L'-') && NamesEqual(arg.substr(1), name);
}

// "/x" or "-x" with letters only; anything else ("/tmp/out.reg") is an
// argument, so that absolute file names need no quoting.
bool LooksLikeOption(const std::wstring& arg) {
  if (arg.size() < 2 || (arg[0] != L'/' && arg[0] != L'-')) return false;
  for (std::size_t i = 1; i < arg.size(); ++i) {
    wchar_t c = arg[i];
    if (!((c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || c == L'?')) return false;
  }
  return true;
}

// Splits the arguments after the command into options and positional
// arguments. `allowed` lists the options of this command ("sep" is /s with a
// value, as "add" uses it).
bool ParseOptions(const std::vector<std::wstring>& args, const std::vector<std::wstring>& allowed,
                  Options& o, std::wstring& error) {
  auto allowedOption = [&](const wchar_t* n) {
    for (const auto& a : allowed) {
      if (NamesEqual(a, n)) return true;
    }
    return false;
  };
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::wstring& a = args[i];
    auto takeValue = [&](std::optional<std::wstring>& slot) {
      if (slot || i + 1 >= args.size()) return false;
      slot = args[++i];
      return true;
    };
    bool ok = true;
    if (!LooksLikeOption(a)) {
      o.positional.push_back(a);
      continue;
    }
    if (IsOption(a, L"v") && allowedOption(L"v")) {
      ok = takeValue(o.value);
    } else if (IsOption(a, L"ve") && allowedOption(L"ve")) {
      ok = !o.value.has_value();
      o.value = L"";
    } else if (IsOption(a, L"va") && allowedOption(L"va")) {
      o.allValues = true;
    } else if (IsOption(a, L"s") && allowedOption(L"s")) {
      ok = !o.recurse;
      o.recurse = true;
    } else if (IsOption(a, L"s") && allowedOption(L"sep")) {
      ok = takeValue(o.separator);
    } else if (IsOption(a, L"t") && allowedOption(L"t")) {
      ok = takeValue(o.type);
    } else if (IsOption(a, L"d") && allowedOption(L"d")) {
      ok = takeValue(o.data);
    } else if (IsOption(a, L"f") && allowedOption(L"f")) {
      o.force = true;
    } else if (IsOption(a, L"y") && allowedOption(L"y")) {
      o.overwrite = true;
    } else {
      error = L"Unknown or misplaced option " + a + L".";
      return false;
    }
    if (!ok) {
      error = L"Option " + a + L" is given twice, clashes with another, or lacks its value.";
      return false;
    }
  }
  if (o.value && o.allValues) {
    error = L"Give only one of /v, /ve and /va.";
    return false;
  }
  return true;
}

std::wstring StatusText(LSTATUS st) {
  switch (st) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_KEY_DELETED:
      return L"The system was unable to find the specified registry key or value.";
    case ERROR_ACCESS_DENIED:
      return L"Access is denied.";
    case ERROR_INVALID_PARAMETER:
    case ERROR_BAD_PATHNAME:
      return L"Invalid key or value name.";
    case ERROR_TIMEOUT:
      return L"The registry is locked by another program; try again.";
    default:
      return L"The registry operation failed (error " + std::to_wstring(st) + L").";
  }
}

int Fail(const Io& io, const std::wstring& message) {
  io.err(L"ERROR: " + message + L"\n");
  return 1;
}

int FailStatus(const Io& io, LSTATUS st) { return Fail(io, StatusText(st)); }

int Syntax(const Io& io, const std::wstring& detail) {
  return Fail(io, L"Invalid syntax. " + detail + L"\nType \"ksreg /?\" for usage.");
}

struct Value {
  std::wstring name;
  DWORD type = REG_NONE;
  std::string data;
};

// The key's values with their data, in one walk of the key's listing. A
// value whose file is damaged is left out, so that it hides no other.
LSTATUS ReadValues(HKEY key, std::vector<Value>& out) {
  out.clear();
  for (DWORD i = 0;; ++i) {
    std::vector<wchar_t> name(REG_MAX_VALUE_NAME_CHARS + 1);
    std::string data(256, '\0');
    for (;;) {
      DWORD chars = static_cast<DWORD>(name.size());
      DWORD bytes = static_cast<DWORD>(data.size());
      DWORD type = REG_NONE;
      LSTATUS st = RegEnumValueW(key, i, name.data(), &chars, nullptr, &type,
                                 reinterpret_cast<BYTE*>(data.data()), &bytes);
      if (st == ERROR_MORE_DATA && bytes > data.size()) {
        data.resize(bytes);
        continue;
      }
      if (st == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
      if (st == ERROR_CANTREAD) break;
      if (st != ERROR_SUCCESS) return st;
      data.resize(bytes);
      out.push_back(Value{std::wstring(name.data(), chars), type, std::move(data)});
      break;
    }
  }
}

std::wstring ValueLine(const Value& v) {
  std::wstring line = L"    " + (v.name.empty() ? std::wstring(L"(Default)") : v.name) + L"    " +
                      TypeName(v.type) + L"    ";
  line += DataText(v.type, v.data);
  line += L'\n';
  return line;
}

LSTATUS QueryKey(HKEY key, const std::wstring& display, const Options& o, const Io& io) {
  std::vector<Value> values;
  LSTATUS st = ReadValues(key, values);
  if (st != ERROR_SUCCESS) return st;
  std::vector<std::wstring> subKeys;
  st = [&] {
    for (DWORD i = 0;; ++i) {
      wchar_t name[REG_MAX_KEY_NAME_CHARS + 1];
      DWORD chars = REG_MAX_KEY_NAME_CHARS + 1;
      LSTATUS e = RegEnumKeyExW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
      if (e == ERROR_NO_MORE_ITEMS) break;
      if (e != ERROR_SUCCESS) return e;
      subKeys.emplace_back(name, chars);
    }
    return static_cast<LSTATUS>(ERROR_SUCCESS);
  }();
  if (st != ERROR_SUCCESS) return st;
  io.out(L"\n" + display + L"\n");
  for (const auto& v : values) io.out(ValueLine(v));
  if (!o.recurse) {
    if (!subKeys.empty()) io.out(L"\n");
    for (const auto& s : subKeys) io.out(display + L"\\" + s + L"\n");
    return ERROR_SUCCESS;
  }
  for (const auto& s : subKeys) {
    RegKey sub;
    st = sub.Open(key, s, KEY_READ);
    if (st == ERROR_FILE_NOT_FOUND || st == ERROR_KEY_DELETED) continue;  // gone meanwhile
    if (st != ERROR_SUCCESS) return st;
    st = QueryKey(sub.get(), display + L"\\" + s, o, io);
    if (st != ERROR_SUCCESS) return st;
  }
  return ERROR_SUCCESS;
}

int Query(const std::vector<std::wstring>& args, const Io& io) {
  Options o;
  std::wstring error;
  if (!ParseOptions(args, {L"v", L"ve", L"s"}, o, error)) return Syntax(io, error);
  KeyArg k;
  if (o.positional.size() != 1) return Syntax(io, L"query takes one key.");
  if (!ParseKeyArg(o.positional[0], k))
    return Fail(io, L"Invalid key name \"" + o.positional[0] + L"\".");
  if (o.value && o.recurse) return Syntax(io, L"query takes /v or /ve, or /s, not both.");
  RegKey key;
  LSTATUS st = key.Open(k.root, k.path, KEY_READ);
  if (st != ERROR_SUCCESS) return FailStatus(io, st);
  if (o.value) {
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
    st = key.QueryValue(*o.value, type, data);
    if (st == ERROR_FILE_NOT_FOUND && o.value->empty()) {
      io.out(L"\n" + k.Display() + L"\n    (Default)    REG_SZ    (value not set)\n\n");
      return 0;
    }
    if (st != ERROR_SUCCESS) return FailStatus(io, st);
    // Shown with the spelling it is stored under.
    std::wstring shown = *o.value;
    std::vector<std::wstring> names;
    if (key.EnumValueNames(names) == ERROR_SUCCESS) {
      for (const auto& n : names) {
        if (NamesEqual(n, shown)) shown = n;
      }
    }
    io.out(L"\n" + k.Display() + L"\n" +
           ValueLine(Value{shown, type, std::string(data.begin(), data.end())}) + L"\n");
    return 0;
  }
  st = QueryKey(key.get(), k.Display(), o, io);
  if (st != ERROR_SUCCESS) return FailStatus(io, st);
  io.out(L"\n");
  return 0;
}

int Add(const std::vector<std::wstring>& args, const Io& io) {
  Options o;
  std::wstring error;
  if (!ParseOptions(args, {L"v", L"ve", L"t", L"sep", L"d", L"f"}, o, error))
    return Syntax(io, error);
  KeyArg k;
  if (o.positional.size() != 1) return Syntax(io, L"add takes one key.");
  if (!ParseKeyArg(o.positional[0], k))
    return Fail(io, L"Invalid key name \"" + o.positional[0] + L"\".");
  DWORD type = REG_SZ;
  if (o.type && !TypeFromName(*o.type, type))
    return Fail(io, L"Invalid type \"" + *o.type + L"\".");
  if (!o.value && (o.type || o.data || o.separator)) {
    return Syntax(io, L"/t, /s and /d need /v or /ve.");
  }
  if (o.separator && type != REG_MULTI_SZ) return Syntax(io, L"/s is for REG_MULTI_SZ only.");
  std::string data;
  if (o.value &&
      !ParseData(type, o.data.value_or(L""), o.separator.value_or(L"\\0"), data, error)) {
    return Fail(io, error);
  }
  RegKey key;
  LSTATUS st = key.Create(k.root, k.path, o.value ? KEY_SET_VALUE | KEY_QUERY_VALUE : KEY_READ);
  if (st != ERROR_SUCCESS) return FailStatus(io, st);
  if (o.value) {
    DWORD oldType = 0;
    std::vector<BYTE> old;
    if (!o.force && key.QueryValue(*o.value, oldType, old) == ERROR_SUCCESS) {
      std::wstring shown = o.value->empty() ? L"(Default)" : *o.value;
      if (!io.confirm(L"Value " + shown + L" exists, overwrite(Yes/No)? ")) {
        io.out(kCanceled);
        return 1;
      }
    }
    st =
        RegSetValueExW(key.get(), o.value->c_str(), 0, type,
                       reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()));
    if (st != ERROR_SUCCESS) return FailStatus(io, st);
  }
  io.out(kDone);
  return 0;
}

int Delete(const std::vector<std::wstring>& args, const Io& io) {
  Options o;
  std::wstring error;
  if (!ParseOptions(args, {L"v", L"ve", L"va", L"f"}, o, error)) return Syntax(io, error);
  KeyArg k;
  if (o.positional.size() != 1) return Syntax(io, L"delete takes one key.");
  if (!ParseKeyArg(o.positional[0], k))
    return Fail(io, L"Invalid key name \"" + o.positional[0] + L"\".");
  if (!o.value && !o.allValues && k.path.empty()) {
    return Fail(io, L"A root key cannot be deleted; name a key below it.");
  }
  RegKey key;
  LSTATUS st = key.Open(k.root, k.path, KEY_READ | KEY_SET_VALUE);
  if (st != ERROR_SUCCESS) return FailStatus(io, st);
  std::wstring question;
  if (o.value) {
    std::wstring shown = o.value->empty() ? L"(Default)" : *o.value;
    question = L"Delete the registry value " + shown + L" (Yes/No)? ";
  } else if (o.allValues) {
    question = L"Delete all values under the registry key " + k.Display() + L" (Yes/No)? ";
  } else {
    question = L"Permanently delete the registry key " + k.Display() + L" (Yes/No)? ";
  }
  if (!o.force && !io.confirm(question)) {
    io.out(kCanceled);
    return 1;
  }
  if (o.value) {
    st = key.DeleteValue(*o.value);
  } else if (o.allValues) {
    std::vector<std::wstring> names;
    st = key.EnumValueNames(names);
    for (std::size_t i = 0; st == ERROR_SUCCESS && i < names.size(); ++i) {
      st = key.DeleteValue(names[i]);
      if (st == ERROR_FILE_NOT_FOUND) st = ERROR_SUCCESS;  // deleted meanwhile
    }
  } else {
    key.Close();
    st = RegDeleteTreeW(k.root, k.path.c_str());
  }
  if (st != ERROR_SUCCESS) return FailStatus(io, st);
  io.out(kDone);
  return 0;
}

LSTATUS ExportKey(HKEY key, const std::wstring& display, std::wstring& text) {
  std::vector<Value> values;
  LSTATUS st = ReadValues(key, values);
  if (st != ERROR_SUCCESS) return st;
  text += L"[" + display + L"]\n";
  for (const auto& v : values) text += ExportLine(v.name, v.type, v.data) + L"\n";
  text += L"\n";
  std::vector<std::wstring> subKeys;
  for (DWORD i = 0;; ++i) {
    wchar_t name[REG_MAX_KEY_NAME_CHARS + 1];
    DWORD chars = REG_MAX_KEY_NAME_CHARS + 1;
    st = RegEnumKeyExW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
    if (st == ERROR_NO_MORE_ITEMS) break;
    if (st != ERROR_SUCCESS) return st;
    subKeys.emplace_back(name, chars);
  }
  for (const auto& s : subKeys) {
    RegKey sub;
    st = sub.Open(key, s, KEY_READ);
    if (st == ERROR_FILE_NOT_FOUND || st == ERROR_KEY_DELETED) continue;
    if (st != ERROR_SUCCESS) return st;
    st = ExportKey(sub.get(), display + L"\\" + s, text);
    if (st != ERROR_SUCCESS) return st;
  }
  return ERROR_SUCCESS;
}

int Export(const std::vector<std::wstring>& args, const Io& io) {
  Options o;
  std::wstring error;
  if (!ParseOptions(args, {L"y"}, o, error)) return Syntax(io, error);
  KeyArg k;
  if (o.positional.size() != 2) return Syntax(io, L"export takes a key and a file name.");
  if (!ParseKeyArg(o.positional[0], k))
    return Fail(io, L"Invalid key name \"" + o.positional[0] + L"\".");
  RegKey key;
  LSTATUS st = key.Open(k.root, k.path, KEY_READ);
  if (st != ERROR_SUCCESS) return FailStatus(io, st);
  std::wstring text = L"Windows Registry Editor Version 5.00\n\n";
  st = ExportKey(key.get(), k.Display(), text);
  if (st != ERROR_SUCCESS) return FailStatus(io, st);
  std::string file = platform::text::WideToUtf8(o.positional[1]);
  if (!o.overwrite && std::ifstream(file).good() &&
      !io.confirm(L"File " + o.positional[1] + L" already exists. Overwrite (Yes/No)? ")) {
    io.out(kCanceled);
    return 1;
  }
  std::ofstream outFile(file, std::ios::binary | std::ios::trunc);
  std::string bytes = platform::text::WideToUtf8(text);
  outFile.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  outFile.close();
  if (!outFile) return Fail(io, L"Cannot write the file " + o.positional[1] + L".");
  io.out(kDone);
  return 0;
}

}  // namespace

int Run(const std::vector<std::wstring>& args, const Io& io) {
  if (args.empty()) {
    io.err(kUsage);
    return 1;
  }
  const std::wstring& command = args[0];
  if (command == L"/?" || command == L"-?" || IsOption(command, L"help") ||
      IsOption(command, L"h")) {
    io.out(kUsage);
    return 0;
  }
  if (NamesEqual(command, L"query")) return Query(args, io);
  if (NamesEqual(command, L"add")) return Add(args, io);
  if (NamesEqual(command, L"delete")) return Delete(args, io);
  if (NamesEqual(command, L"export")) return Export(args, io);
  return Syntax(io, L"Unknown command \"" + command + L"\".");
}

}  // namespace ksreg

// Addresses of resources, as style sheets, their imports and HTML pages name
// each other.
//
// The suite's form is "res://<module>/<type>/<id>": "res://ksdloc_en-US/html/250".
// <type> is a type folder name or number (resource_module.h). A reference
// inside a resource to "251" or "../string/950" resolves against it like any
// relative URL.
//
// The programs were written for the Windows form
// "res://<module file>[/<type>]/<id>", whose module file is a full path or a
// name ending in ".dll" and whose type is HTML (23) when left out, as in
// "res://C:\Program Files\Brackwater\ksdloc_en-US.dll/250" or
// "res:///usr/share/kinshield/ksdloc_en-US/250". ParseResAddress is the one
// place that maps it: the module is the one of the file's name (last path
// component, ".dll" dropped) in the module search folder; the folders written
// in the address are never used to find files. Types and ids may carry a
// leading "#" ("#23"). A query ("?...") or fragment ("#..." inside a
// segment) is ignored.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::resources {

inline constexpr std::string_view kResScheme = "res://";

struct ResAddress {
  std::string module;  // module name without ".dll"
  int type = 0;
  int id = 0;
};

// "res://<module>/<type folder name>/<id>".
std::string MakeResAddress(std::string_view module, int type, int id);

// Either form; nullopt when the text is not a resource address, the module
// name is not valid or the id is not a non-negative decimal number.
std::optional<ResAddress> ParseResAddress(std::string_view address);

// True when the text starts with "res://" (scheme in any case).
bool IsResAddress(std::string_view address);

// The file an address names, in the search folder; empty when the address is
// not valid or names nothing.
std::filesystem::path ResolveResAddress(std::string_view address);

}  // namespace platform::resources

#include "platform/resources/res_address.h"

#include <vector>

#include "platform/resources/resource_module.h"
#include "platform/text/ascii_case.h"

namespace platform::resources {

namespace {

// The id segment: decimal digits, perhaps after a "#".
std::optional<int> ParseId(std::string_view segment) {
  if (!segment.empty() && segment.front() == '#') segment.remove_prefix(1);
  if (segment.empty() || segment.size() > 9) return std::nullopt;
  int value = 0;
  for (char c : segment) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Path segments after the scheme, split at '/' and '\', empty ones dropped,
// with the query and a fragment cut off. A '#' that opens a segment belongs
// to it (a number); one inside a segment starts the fragment.
std::vector<std::string_view> Segments(std::string_view rest) {
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    const bool end = i == rest.size();
    if (!end && rest[i] == '#' && i > start) {
      out.push_back(rest.substr(start, i - start));
      return out;
    }
    if (end || rest[i] == '/' || rest[i] == '\\') {
      if (i > start) out.push_back(rest.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

bool IsResAddress(std::string_view address) { return platform::text::StartsWithNoCase(address, kResScheme); }

std::string MakeResAddress(std::string_view module, int type, int id) {
  std::string out(kResScheme);
  out += module;
  out += '/';
  out += TypeFolderName(type);
  out += '/';
  out += std::to_string(id);
  return out;
}

std::optional<ResAddress> ParseResAddress(std::string_view address) {
  if (!IsResAddress(address)) return std::nullopt;
  std::vector<std::string_view> seg = Segments(address.substr(kResScheme.size()));
  if (seg.size() < 2) return std::nullopt;
  std::optional<int> id = ParseId(seg.back());
  if (!id) return std::nullopt;
  seg.pop_back();
  int type = kTypeHtml;
  if (seg.size() >= 2) {
    if (std::optional<int> t = TypeFromName(seg.back())) {
      type = *t;
      seg.pop_back();
    }
  }
  std::string_view module = ModuleNameOf(seg.back());
  if (!IsValidModuleName(module)) return std::nullopt;
  return ResAddress{std::string(module), type, *id};
}

std::filesystem::path ResolveResAddress(std::string_view address) {
  std::optional<ResAddress> parsed = ParseResAddress(address);
  if (!parsed) return {};
  std::shared_ptr<const ResourceModule> module = ResourceModule::Load(parsed->module);
  if (!module) return {};
  return module->Find(parsed->type, parsed->id);
}

}  // namespace platform::resources

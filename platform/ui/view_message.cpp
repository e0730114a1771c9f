#include "platform/ui/view_message.h"

#include <limits>

namespace platform::ui {
namespace {

void PutField(std::string* out, std::string_view field) {
  const auto length = static_cast<std::uint32_t>(field.size());
  for (int shift = 0; shift < 32; shift += 8) out->push_back(static_cast<char>((length >> shift) & 0xFF));
  out->append(field);
}

bool TakeField(std::string_view* rest, std::string* field) {
  if (rest->size() < 4) return false;
  std::uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length |= static_cast<std::uint32_t>(static_cast<unsigned char>((*rest)[i])) << (8 * i);
  rest->remove_prefix(4);
  if (length > rest->size()) return false;
  field->assign(rest->substr(0, length));
  rest->remove_prefix(length);
  return true;
}

// Whether `kind` is known and carries `count` fields.
bool FitsKind(std::uint8_t kind, std::size_t count) {
  switch (static_cast<ViewMessageKind>(kind)) {
    case ViewMessageKind::Outside:
    case ViewMessageKind::Hello:
    case ViewMessageKind::Writer: return count == 0;
    case ViewMessageKind::Embed:
    case ViewMessageKind::PrintPdf:
    case ViewMessageKind::PrintDialog:
    case ViewMessageKind::Refused:
    case ViewMessageKind::Html:
    case ViewMessageKind::Script:
    case ViewMessageKind::NoPage:
    case ViewMessageKind::Loaded:
    case ViewMessageKind::Uri: return count == 1;
    case ViewMessageKind::Decide:
    case ViewMessageKind::Key:
    case ViewMessageKind::Printed:
    case ViewMessageKind::Finished:
    case ViewMessageKind::Resource: return count == 2;
    case ViewMessageKind::Page:
    case ViewMessageKind::SaveFile:
    case ViewMessageKind::Navigate: return count == 3;
    case ViewMessageKind::Load: return count % 2 == 1;
    case ViewMessageKind::Swallow: return count % 2 == 0;
  }
  return false;
}

}  // namespace

std::string EncodeViewMessage(const ViewMessage& message) {
  std::string out;
  PutField(&out, std::string(1, static_cast<char>(message.kind)));
  for (const std::string& field : message.fields) PutField(&out, field);
  return out;
}

std::optional<ViewMessage> DecodeViewMessage(std::string_view bytes) {
  std::string kind;
  if (!TakeField(&bytes, &kind) || kind.size() != 1) return std::nullopt;
  ViewMessage message;
  while (!bytes.empty()) {
    if (message.fields.size() == kMaxViewMessageFields) return std::nullopt;
    std::string field;
    if (!TakeField(&bytes, &field)) return std::nullopt;
    message.fields.push_back(std::move(field));
  }
  const auto code = static_cast<std::uint8_t>(kind[0]);
  if (!FitsKind(code, message.fields.size())) return std::nullopt;
  message.kind = static_cast<ViewMessageKind>(code);
  return message;
}

std::optional<std::uint64_t> ViewNumberField(std::string_view field) {
  if (field.empty() || field.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return value;
}

}  // namespace platform::ui

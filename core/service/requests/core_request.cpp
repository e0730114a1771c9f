#include "core/service/requests/core_request.h"

#include "platform/xml/xml_document.h"

namespace core::service {
namespace {

using platform::xml::Node;
using platform::xml::NodeType;

Node FirstElementChild(const Node& parent) {
  for (Node child = parent.FirstChild(); child; child = child.NextSibling()) {
    if (child.Type() == NodeType::kElement) return child;
  }
  return {};
}

std::wstring AttributeOf(const Node& element, std::wstring_view name) {
  return element.Attribute(name).value_or(std::wstring());
}

}  // namespace

CoreRequest ParseCoreRequest(std::wstring_view text) {
  CoreRequest request;
  if (text.size() > kMaxRequestChars) return request;
  platform::xml::Document document;
  if (!document.Parse(text).ok()) return request;
  const Node root = FirstElementChild(document.AsNode());
  if (!root) return request;
  const std::wstring name = root.Name();
  if (name == L"content-filter") {
    request.kind = CoreRequestKind::ContentFilter;
    request.command = AttributeOf(root, L"command");
    request.userSid = AttributeOf(root, L"usersid");
    request.argument1 = AttributeOf(root, L"argument1");
  } else if (name == L"registry") {
    request.kind = CoreRequestKind::Registry;
    if (const Node operation = FirstElementChild(root)) {
      request.operation = operation.Name();
      request.baseKey = AttributeOf(operation, L"base-key");
      request.path = AttributeOf(operation, L"path");
      request.valueName = AttributeOf(operation, L"value-name");
      request.value = AttributeOf(operation, L"value");
      request.type = AttributeOf(operation, L"type");
    }
  } else if (name == L"ap") {
    request.kind = CoreRequestKind::AccessProtection;
    request.command = AttributeOf(root, L"command");
  } else if (name == L"admin") {
    request.kind = CoreRequestKind::Admin;
    request.command = AttributeOf(root, L"command");
    request.user = AttributeOf(root, L"user");
    request.secret = AttributeOf(root, L"secret");
  } else {
    request.kind = CoreRequestKind::Other;
  }
  return request;
}

}  // namespace core::service

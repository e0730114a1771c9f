#include "common/xml/xml_node.h"

#include "common/text/compare.h"
#include "common/text/numbers.h"
#include "common/xml/xml.h"
#include "common/xml/xml_com_error.h"
#include "common/xml/xml_values.h"

using common::xml::XmlComError;
using common::xml::detail::Arg;
using platform::xml::Node;
using platform::xml::NodeType;

Node CXMLNode::Element(const char* operation) const {
  if (!m_element) throw XmlComError(E_POINTER, operation);
  return m_element;
}

std::wstring CXMLNode::GetName() const { return Element("nodeName").Name(); }

std::wstring CXMLNode::GetText() const { return common::xml::detail::DirectText(Element("childNodes")); }

std::wstring CXMLNode::GetXml() const { return Element("xml").Serialize(); }

std::wstring CXMLNode::GetAttribute(const wchar_t* name) const {
  return common::xml::detail::AttributeExact(Element("getNamedItem"), Arg(name));
}

std::int32_t CXMLNode::GetAttributeInt(const wchar_t* name) const {
  return common::xml::detail::ParseInt32Clamped(GetAttribute(name));
}

bool CXMLNode::GetAttributeBool(const wchar_t* name) const {
  return common::text::EqualsNoCase(GetAttribute(name), L"true");
}

bool CXMLNode::SetAttribute(const wchar_t* name, const wchar_t* value) {
  return Element("setNamedItem").SetAttribute(Arg(name), Arg(value));
}

bool CXMLNode::SetAttributeInt(const wchar_t* name, std::int32_t value) {
  return SetAttribute(name, common::text::IntToWString(value).c_str());
}

bool CXMLNode::SetAttributeBool(const wchar_t* name, bool value) {
  return SetAttribute(name, value ? L"true" : L"false");
}

bool CXMLNode::SetElementAttribute(const wchar_t* name, const wchar_t* value) {
  return Element("getAttributeNode").SetExistingAttribute(Arg(name), Arg(value));
}

bool CXMLNode::SetElementAttributeInt(const wchar_t* name, std::int32_t value) {
  return SetElementAttribute(name, common::text::IntToWString(value).c_str());
}

void CXMLNode::SetText(const wchar_t* text) { Element("text").ReplaceContent(Arg(text)); }

void CXMLNode::AppendChild(CXMLNode* child) {
  if (child == nullptr) return;
  Node self = Element("appendChild");
  Node node = child->Element("appendChild");
  // Across documents the child's handle would stay in a registry whose
  // document no longer holds the element; CXML::MoveNodeFrom moves both.
  if (node.Owner() != self.Owner() || !self.AppendChild(node)) throw XmlComError(E_FAIL, "appendChild");
}

CXMLNode* CXMLNode::FindChild(const wchar_t* name) const {
  const std::wstring_view n = Arg(name);
  for (Node c = Element("childNodes").FirstChild(); c; c = c.NextSibling()) {
    if (c.Type() == NodeType::kElement && common::text::EqualsNoCase(c.Name(), n)) {
      return m_owner != nullptr ? m_owner->FindHandle(c) : nullptr;
    }
  }
  return nullptr;
}

std::vector<CXMLNode*> CXMLNode::GetChildren() const {
  std::vector<CXMLNode*> children;
  for (Node c = Element("childNodes").FirstChild(); c; c = c.NextSibling()) {
    if (c.Type() != NodeType::kElement || m_owner == nullptr) continue;
    if (CXMLNode* h = m_owner->FindHandle(c)) children.push_back(h);
  }
  return children;
}

// The searches, selection and reads of CXML.
#include <functional>

#include "common/text/compare.h"
#include "common/xml/xml.h"
#include "common/xml/xml_com_error.h"
#include "common/xml/xml_node.h"
#include "common/xml/xml_values.h"

using common::text::EqualsNoCase;
using common::xml::XmlComError;
using common::xml::detail::Arg;
using common::xml::detail::AttributeExact;
using common::xml::detail::AttributeFolded;
using common::xml::detail::DirectText;
using platform::xml::Node;
using platform::xml::NodeType;

namespace {

// The first element child of `start` that passes, or a null Node.
Node FirstChildWhere(Node start, const std::function<bool(Node)>& passes) {
  for (Node c = start.FirstChild(); c; c = c.NextSibling()) {
    if (c.Type() == NodeType::kElement && passes(c)) return c;
  }
  return Node();
}

}  // namespace

CXMLNode* CXML::FindChildByName(CXMLNode* parent, const wchar_t* name) {
  const std::wstring_view n = Arg(name);
  return FindHandle(FirstChildWhere(StartNode(parent, "childNodes"), [&](Node c) { return c.Name() == n; }));
}

CXMLNode* CXML::FindChildByText(CXMLNode* parent, const wchar_t* name, const wchar_t* text) {
  const std::wstring_view n = Arg(name);
  const std::wstring_view t = Arg(text);
  return FindHandle(FirstChildWhere(StartNode(parent, "childNodes"),
                                    [&](Node c) { return c.Name() == n && DirectText(c) == t; }));
}

std::vector<CXMLNode*> CXML::FindChildrenByText(CXMLNode* parent, const wchar_t* name, const wchar_t* text) {
  const std::wstring_view n = Arg(name);
  const std::wstring_view t = Arg(text);
  std::vector<CXMLNode*> found;
  for (Node c = StartNode(parent, "childNodes").FirstChild(); c; c = c.NextSibling()) {
    if (c.Type() != NodeType::kElement || c.Name() != n || DirectText(c) != t) continue;
    if (CXMLNode* h = FindHandle(c)) found.push_back(h);
  }
  return found;
}

CXMLNode* CXML::FindChildByAttribute(CXMLNode* parent, const wchar_t* name, const wchar_t* attribute,
                                     const wchar_t* value) {
  const std::wstring_view n = Arg(name);
  const std::wstring_view a = Arg(attribute);
  const std::wstring_view v = Arg(value);
  return FindHandle(FirstChildWhere(StartNode(parent, "childNodes"), [&](Node c) {
    return EqualsNoCase(c.Name(), n) && AttributeFolded(c, a) == v;
  }));
}

CXMLNode* CXML::FindChildByAttributeNoCase(CXMLNode* parent, const wchar_t* name, const wchar_t* attribute,
                                           const wchar_t* value) {
  Node start;
  if (parent != nullptr) {
    start = parent->Element("childNodes");
  } else {
    platform::xml::Document& doc = Doc("firstChild");
    // The declaration is the document's first child to the DOM; it has no
    // children to search.
    if (doc.HasDeclaration()) return nullptr;
    start = doc.AsNode().FirstChild();
    if (!start) throw XmlComError(E_POINTER, "childNodes");
  }
  const std::wstring_view n = Arg(name);
  const std::wstring_view a = Arg(attribute);
  const std::wstring_view v = Arg(value);
  return FindHandle(FirstChildWhere(start, [&](Node c) {
    return EqualsNoCase(c.Name(), n) && EqualsNoCase(AttributeFolded(c, a), v);
  }));
}

CXMLNode* CXML::FindChildByTextAndAttribute(CXMLNode* parent, const wchar_t* name, const wchar_t* text,
                                            const wchar_t* attribute, const wchar_t* value) {
  const std::wstring_view a = Arg(attribute);
  const std::wstring_view v = Arg(value);
  for (CXMLNode* h : FindChildrenByText(parent, name, text)) {
    if (EqualsNoCase(AttributeExact(h->m_element, a), v)) return h;
  }
  return nullptr;
}

CXMLNode* CXML::SelectSingleNode(CXMLNode* node, const wchar_t* query) {
  if (node == nullptr) return nullptr;
  try {
    Node found = node->Element("selectSingleNode").SelectSingleNode(Arg(query));
    if (found.Type() != NodeType::kElement) return nullptr;
    return FindHandle(found);
  } catch (const XmlComError&) {
    return nullptr;
  }
}

std::wstring CXML::GetNodeName(CXMLNode* node) { return node != nullptr ? node->GetName() : std::wstring(); }

std::wstring CXML::GetNodeAttribute(CXMLNode* node, const wchar_t* name) {
  if (node == nullptr) return {};
  return AttributeFolded(node->Element("getNamedItem"), Arg(name));
}

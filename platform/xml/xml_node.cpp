#include "platform/xml/xml_node.h"

#include <libxml/xmlsave.h>
#include <libxml/xpath.h>

#include "platform/xml/xml_document.h"
#include "platform/xml/xml_runtime.h"

namespace platform::xml {

using detail::Bytes;
using detail::FromXml;
using detail::ToUtf8;

namespace {

void SilentStructured(void*, xmlErrorPtr) {}

bool IsElement(const xmlNode* n) { return n != nullptr && n->type == XML_ELEMENT_NODE; }

std::string QualifiedName(const xmlNs* ns, const xmlChar* local) {
  std::string name;
  if (ns != nullptr && ns->prefix != nullptr) {
    name = reinterpret_cast<const char*>(ns->prefix);
    name += ':';
  }
  if (local != nullptr) name += reinterpret_cast<const char*>(local);
  return name;
}

xmlAttrPtr FindAttribute(xmlNodePtr element, const std::string& name) {
  for (xmlAttrPtr a = element->properties; a != nullptr; a = a->next) {
    if (QualifiedName(a->ns, a->name) == name) return a;
  }
  return nullptr;
}

// Namespace declarations are attributes to the DOM, not to libxml2.
xmlNsPtr FindDeclaration(xmlNodePtr element, const std::string& name) {
  std::string_view prefix;
  if (name == "xmlns") {
    prefix = {};
  } else if (name.rfind("xmlns:", 0) == 0 && name.size() > 6) {
    prefix = std::string_view(name).substr(6);
  } else {
    return nullptr;
  }
  for (xmlNsPtr ns = element->nsDef; ns != nullptr; ns = ns->next) {
    const char* p = reinterpret_cast<const char*>(ns->prefix);
    if (prefix.empty() ? p == nullptr : (p != nullptr && prefix == p)) return ns;
  }
  return nullptr;
}

std::wstring AttributeValue(xmlAttrPtr a) {
  xmlChar* v = xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(a));
  std::wstring value = FromXml(v);
  xmlFree(v);
  return value;
}

void SetDeclarationValue(xmlNsPtr ns, const std::string& value) {
  xmlFree(const_cast<xmlChar*>(ns->href));
  ns->href = xmlStrdup(Bytes(value));
}

Document* OwnerOf(const xmlNode* n) {
  return (n != nullptr && n->doc != nullptr) ? static_cast<Document*>(n->doc->_private) : nullptr;
}

}  // namespace

NodeType Node::Type() const {
  if (m_node == nullptr) return NodeType::kUnknown;
  switch (m_node->type) {
    case XML_ELEMENT_NODE: return NodeType::kElement;
    case XML_ATTRIBUTE_NODE: return NodeType::kAttribute;
    case XML_TEXT_NODE: return NodeType::kText;
    case XML_CDATA_SECTION_NODE: return NodeType::kCData;
    case XML_ENTITY_REF_NODE: return NodeType::kEntityReference;
    case XML_ENTITY_NODE: return NodeType::kEntity;
    case XML_PI_NODE: return NodeType::kProcessingInstruction;
    case XML_COMMENT_NODE: return NodeType::kComment;
    case XML_DOCUMENT_NODE:
    case XML_HTML_DOCUMENT_NODE: return NodeType::kDocument;
    case XML_DOCUMENT_TYPE_NODE:
    case XML_DTD_NODE: return NodeType::kDocumentType;
    case XML_DOCUMENT_FRAG_NODE: return NodeType::kDocumentFragment;
    case XML_NOTATION_NODE: return NodeType::kNotation;
    default: return NodeType::kUnknown;
  }
}

std::wstring Node::Name() const {
  if (m_node == nullptr) return {};
  switch (m_node->type) {
    case XML_ELEMENT_NODE:
    case XML_ATTRIBUTE_NODE: return FromXml(Bytes(QualifiedName(m_node->ns, m_node->name)));
    case XML_TEXT_NODE: return L"#text";
    case XML_CDATA_SECTION_NODE: return L"#cdata-section";
    case XML_COMMENT_NODE: return L"#comment";
    case XML_DOCUMENT_NODE:
    case XML_HTML_DOCUMENT_NODE: return L"#document";
    case XML_DOCUMENT_FRAG_NODE: return L"#document-fragment";
    default: return FromXml(m_node->name);
  }
}

std::wstring Node::Value() const {
  if (m_node == nullptr) return {};
  switch (m_node->type) {
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE: return FromXml(m_node->content);
    case XML_ATTRIBUTE_NODE: return AttributeValue(reinterpret_cast<xmlAttrPtr>(m_node));
    default: return {};
  }
}

Node Node::Parent() const { return m_node != nullptr ? Node(m_node->parent) : Node(); }

Node Node::FirstChild() const {
  // An entity reference's children are the entity's own nodes, shared by
  // every reference; they are not this tree's to hand out.
  if (m_node == nullptr || m_node->type == XML_ENTITY_REF_NODE) return Node();
  return Node(m_node->children);
}

Node Node::NextSibling() const {
  if (m_node == nullptr || m_node->type == XML_ATTRIBUTE_NODE) return Node();
  return Node(m_node->next);
}

bool Node::HasChildren() const { return static_cast<bool>(FirstChild()); }

Document* Node::Owner() const { return OwnerOf(m_node); }

std::optional<std::wstring> Node::Attribute(std::wstring_view name) const {
  if (!IsElement(m_node)) return std::nullopt;
  const std::string wanted = ToUtf8(name);
  if (xmlAttrPtr a = FindAttribute(m_node, wanted)) return AttributeValue(a);
  if (xmlNsPtr ns = FindDeclaration(m_node, wanted)) return FromXml(ns->href);
  return std::nullopt;
}

bool Node::SetAttribute(std::wstring_view name, std::wstring_view value) {
  if (!IsElement(m_node)) return false;
  const std::string n = ToUtf8(name);
  if (xmlValidateQName(Bytes(n), 0) != 0) return false;
  if (SetExistingAttribute(name, value)) return true;
  // xmlNewProp stores the value as text; xmlNewDocProp would read markup.
  return xmlNewProp(m_node, Bytes(n), Bytes(ToUtf8(value))) != nullptr;
}

bool Node::SetExistingAttribute(std::wstring_view name, std::wstring_view value) {
  if (!IsElement(m_node)) return false;
  const std::string n = ToUtf8(name);
  const std::string v = ToUtf8(value);
  if (xmlAttrPtr a = FindAttribute(m_node, n)) {
    // Replaces the value in place, as text.
    return xmlSetNsProp(m_node, a->ns, a->name, Bytes(v)) != nullptr;
  }
  if (xmlNsPtr ns = FindDeclaration(m_node, n)) {
    SetDeclarationValue(ns, v);
    return true;
  }
  return false;
}

bool Node::InsertBefore(Node child, Node reference) {
  xmlNodePtr parent = m_node;
  xmlNodePtr c = child.m_node;
  xmlNodePtr ref = reference.m_node;
  if (parent == nullptr || c == nullptr) return false;
  const bool toDocument = parent->type == XML_DOCUMENT_NODE;
  if (!toDocument && parent->type != XML_ELEMENT_NODE) return false;
  switch (c->type) {
    case XML_ELEMENT_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE: break;
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
      if (toDocument) return false;
      break;
    default: return false;
  }
  for (xmlNodePtr p = parent; p != nullptr; p = p->parent) {
    if (p == c) return false;
  }
  if (ref != nullptr) {
    if (ref->parent != parent) return false;
    if (ref == c) return true;
  }
  if (toDocument && c->type == XML_ELEMENT_NODE) {
    for (xmlNodePtr x = parent->children; x != nullptr; x = x->next) {
      if (x->type == XML_ELEMENT_NODE && x != c) return false;
    }
  }

  if (c->parent != nullptr) {
    xmlUnlinkNode(c);
  } else if (Document* owner = OwnerOf(c)) {
    owner->ForgetDetached(c);
  }
  if (c->doc != parent->doc) xmlSetTreeDoc(c, parent->doc);
  // Linked by hand: xmlAddChild and xmlAddPrevSibling merge adjacent text
  // nodes and free the one given, which would leave this Node dangling.
  c->parent = parent;
  if (ref != nullptr) {
    c->next = ref;
    c->prev = ref->prev;
    if (ref->prev != nullptr) {
      ref->prev->next = c;
    } else {
      parent->children = c;
    }
    ref->prev = c;
  } else {
    c->next = nullptr;
    c->prev = parent->last;
    if (parent->last != nullptr) {
      parent->last->next = c;
    } else {
      parent->children = c;
    }
    parent->last = c;
  }
  // Namespace references of a moved subtree may point at declarations of its
  // former ancestors (in another document, perhaps about to be freed); this
  // re-points them at declarations in scope here, adding some if needed.
  if (c->type == XML_ELEMENT_NODE) xmlReconciliateNs(parent->doc, c);
  return true;
}

bool Node::RemoveChild(Node child) {
  xmlNodePtr c = child.m_node;
  if (m_node == nullptr || c == nullptr || c->parent != m_node || c->type == XML_ATTRIBUTE_NODE) return false;
  xmlUnlinkNode(c);
  if (Document* owner = OwnerOf(c)) owner->NoteDetached(c);
  return true;
}

void Node::ReplaceContent(std::wstring_view text) {
  if (!IsElement(m_node)) return;
  Document* owner = OwnerOf(m_node);
  while (xmlNodePtr c = m_node->children) {
    xmlUnlinkNode(c);
    // Elements may be referred to from outside; the rest is freed now so
    // that repeated updates do not pile up.
    if (c->type == XML_ELEMENT_NODE && owner != nullptr) {
      owner->NoteDetached(c);
    } else {
      xmlFreeNode(c);
    }
  }
  if (text.empty()) return;
  const std::string t = ToUtf8(text);
  xmlNodePtr textNode = xmlNewDocText(m_node->doc, Bytes(t));
  if (textNode == nullptr) return;
  textNode->parent = m_node;
  m_node->children = m_node->last = textNode;
}

std::wstring Node::Serialize() const {
  if (m_node == nullptr) return {};
  if (m_node->type == XML_DOCUMENT_NODE) {
    Document* owner = Owner();
    return owner != nullptr ? owner->Serialize() : std::wstring();
  }
  xmlBufferPtr buf = xmlBufferCreate();
  if (buf == nullptr) return {};
  std::wstring out;
  if (xmlSaveCtxtPtr save = xmlSaveToBuffer(buf, "UTF-8", XML_SAVE_NO_DECL)) {
    xmlSaveTree(save, m_node);
    xmlSaveClose(save);
    out = FromXml(xmlBufferContent(buf));
  }
  xmlBufferFree(buf);
  return out;
}

Node Node::SelectSingleNode(std::wstring_view xpath, bool* failed) const {
  if (failed != nullptr) *failed = false;
  if (m_node == nullptr || m_node->doc == nullptr) return Node();
  detail::EnsureRuntime();
  xmlXPathContextPtr ctx = xmlXPathNewContext(m_node->doc);
  if (ctx == nullptr) {
    if (failed != nullptr) *failed = true;
    return Node();
  }
  ctx->node = m_node;
  ctx->error = SilentStructured;
  const std::string expr = ToUtf8(xpath);
  xmlXPathObjectPtr result = xmlXPathEvalExpression(Bytes(expr), ctx);
  Node found;
  if (result == nullptr) {
    if (failed != nullptr) *failed = true;
  } else if (result->type == XPATH_NODESET && result->nodesetval != nullptr && result->nodesetval->nodeNr > 0) {
    xmlNodePtr first = result->nodesetval->nodeTab[0];
    // Namespace nodes in a node set are copies owned by the set.
    if (first != nullptr && first->type != XML_NAMESPACE_DECL) found = Node(first);
  }
  xmlXPathFreeObject(result);
  xmlXPathFreeContext(ctx);
  return found;
}

}  // namespace platform::xml

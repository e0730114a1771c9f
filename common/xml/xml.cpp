#include "common/xml/xml.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/text/conversions.h"
#include "common/xml/xml_com_error.h"
#include "common/xml/xml_node.h"
#include "common/xml/xml_values.h"

using common::xml::XmlComError;
using common::xml::detail::Arg;
using platform::xml::Document;
using platform::xml::Node;
using platform::xml::NodeType;

namespace {

std::filesystem::path PathOf(const wchar_t* path) { return std::filesystem::path(common::text::WideToUtf8(path)); }

}  // namespace

CXML::CXML() : m_doc(std::make_shared<Document>()), m_version(kParserVersion60) {}

CXML::CXML(NoParser) : m_version(kParserNone) {}

CXML::~CXML() {
  FreeHandles();
  m_doc.reset();
}

Document& CXML::Doc(const char* operation) const {
  if (m_doc == nullptr) throw XmlComError(E_POINTER, operation);
  return *m_doc;
}

Node CXML::StartNode(CXMLNode* parent, const char* operation) const {
  if (parent != nullptr) return parent->Element(operation);
  return Doc(operation).AsNode();
}

CXMLNode* CXML::AddHandle(Node element) {
  m_handles.push_back(std::make_unique<CXMLNode>(this, element));
  return m_handles.back().get();
}

std::unique_ptr<CXMLNode> CXML::TakeHandle(CXMLNode* handle) {
  for (auto* list : {&m_handles, &m_detached}) {
    auto it = std::find_if(list->begin(), list->end(), [&](const auto& h) { return h.get() == handle; });
    if (it != list->end()) {
      std::unique_ptr<CXMLNode> taken = std::move(*it);
      list->erase(it);
      return taken;
    }
  }
  return nullptr;
}

// --- Document ---

CXMLNode* CXML::LoadXml(const wchar_t* text) {
  if (!Doc("loadXML").Parse(Arg(text)).ok()) return nullptr;
  RebuildHandles();
  return GetRoot();
}

CXMLNode* CXML::LoadFile(const wchar_t* path) {
  if (path == nullptr) return nullptr;
  const std::filesystem::path file = PathOf(path);
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return nullptr;
  Document& doc = Doc("load");
  const platform::xml::ParseResult result = doc.ParseFile(file);
  if (result.code == platform::xml::kParseUnreadable) return nullptr;
  // A file that does not parse leaves the document empty, as the load of
  // the system parser does.
  if (!result.ok()) doc.Clear();
  RebuildHandles();
  return GetRoot();
}

std::wstring CXML::LoadFileXml(const wchar_t* path) {
  if (LoadFile(path) == nullptr) return {};
  return GetXml();
}

bool CXML::Save(const wchar_t* path) {
  Document& doc = Doc("save");
  if (path == nullptr || !doc.Save(PathOf(path))) throw XmlComError(E_FAIL, "save");
  return true;
}

std::wstring CXML::GetXml() const { return Doc("xml").Serialize(); }

std::shared_ptr<Document> CXML::GetDocument() const { return m_doc; }

CXMLNode* CXML::GetRoot() {
  Document& doc = Doc("firstChild");
  // The declaration is the first child to the DOM, so the root is not.
  if (doc.HasDeclaration()) return nullptr;
  Node first = doc.AsNode().FirstChild();
  if (!first || first.Type() != NodeType::kElement) return nullptr;
  return FindHandle(first);
}

CXMLNode* CXML::GetFirstChild(CXMLNode* node) {
  if (node == nullptr || !node->m_element) return nullptr;
  return FindHandle(node->m_element.FirstChild());
}

CXMLNode* CXML::GetNextSibling(CXMLNode* node) {
  if (node == nullptr || !node->m_element) return nullptr;
  return FindHandle(node->m_element.NextSibling());
}

// --- Handle registry ---

CXMLNode* CXML::FindHandle(Node node) const {
  if (!node) return nullptr;
  for (const auto& h : m_handles) {
    if (h->m_element == node) return h.get();
  }
  return nullptr;
}

void CXML::RebuildHandles() {
  FreeHandles();
  // Pre-order without recursion: documents from outside may be deep.
  Node node = Doc("childNodes").AsNode();
  while (node) {
    if (node.Type() == NodeType::kElement) AddHandle(node);
    if (Node child = node.FirstChild()) {
      node = child;
      continue;
    }
    while (node && !node.NextSibling()) {
      node = node.Parent();
    }
    if (node) node = node.NextSibling();
  }
}

void CXML::FreeHandles() {
  m_handles.clear();
  m_detached.clear();
}

std::vector<CXMLNode*> CXML::GetHandles() const {
  std::vector<CXMLNode*> out;
  out.reserve(m_handles.size());
  for (const auto& h : m_handles) out.push_back(h.get());
  return out;
}

// --- Building ---

CXMLNode* CXML::InsertElement(CXMLNode* parent, const wchar_t* name, const wchar_t* text, bool atEnd) {
  Node at = StartNode(parent, "insertBefore");
  Document& doc = Doc("createElement");
  // The new handle joins this registry, so its element must live here.
  if (at.Owner() != &doc) throw XmlComError(E_FAIL, "insertBefore");
  Node element = doc.CreateElement(Arg(name));
  if (!element) throw XmlComError(E_FAIL, "createElement");
  const Node reference = atEnd ? Node() : at.FirstChild();
  if (!at.InsertBefore(element, reference)) throw XmlComError(E_FAIL, "insertBefore");
  if (text != nullptr && *text != L'\0') {
    if (!element.AppendChild(doc.CreateText(text))) throw XmlComError(E_FAIL, "appendChild");
  }
  return AddHandle(element);
}

CXMLNode* CXML::AddElement(CXMLNode* parent, const wchar_t* name, const wchar_t* text) {
  return InsertElement(parent, name, text, true);
}

bool CXML::AddCData(CXMLNode* node, const wchar_t* text) {
  if (node == nullptr) throw XmlComError(E_POINTER, "appendChild");
  Node element = node->Element("appendChild");
  Node cdata = Doc("createCDATASection").CreateCData(Arg(text));
  if (!cdata) return false;
  if (!element.AppendChild(cdata)) throw XmlComError(E_FAIL, "appendChild");
  return true;
}

bool CXML::SetNodeAttribute(CXMLNode* node, const wchar_t* name, const wchar_t* value) {
  if (node == nullptr) throw XmlComError(E_POINTER, "setNamedItem");
  Node element = node->Element("setNamedItem");
  Doc("createAttribute");
  return element.SetAttribute(Arg(name), Arg(value));
}

bool CXML::SetElementAttribute(CXMLNode* node, const wchar_t* name, const wchar_t* value) {
  if (node == nullptr) throw XmlComError(E_POINTER, "getAttributeNode");
  return node->SetElementAttribute(name, value);
}

// --- Moving ---

CXMLNode* CXML::DetachNode(CXMLNode* handle) {
  if (handle == nullptr) throw XmlComError(E_POINTER, "parentNode");
  Node element = handle->Element("parentNode");
  Node parent = element.Parent();
  if (!parent) throw XmlComError(E_POINTER, "removeChild");
  if (!parent.RemoveChild(element)) throw XmlComError(E_FAIL, "removeChild");
  auto it = std::find_if(m_handles.begin(), m_handles.end(), [&](const auto& h) { return h.get() == handle; });
  if (it != m_handles.end()) {
    m_detached.push_back(std::move(*it));
    m_handles.erase(it);
  }
  return handle;
}

void CXML::MoveNodeFrom(CXML& source, CXMLNode* handle, CXMLNode* parent) {
  if (parent == nullptr) throw XmlComError(E_POINTER, "appendChild");
  Node target = parent->Element("appendChild");
  Doc("appendChild");
  CXMLNode* moved = source.DetachNode(handle);
  if (moved == nullptr) return;
  // The handle comes along only when the source owned it.
  if (std::unique_ptr<CXMLNode> owned = source.TakeHandle(moved)) {
    owned->m_owner = this;
    m_handles.push_back(std::move(owned));
  }
  if (!target.AppendChild(moved->m_element)) throw XmlComError(E_FAIL, "appendChild");
  // Within one wrapper every other handle already is where it belongs.
  if (&source == this) return;
  for (auto it = source.m_handles.begin(); it != source.m_handles.end();) {
    if ((*it)->m_element.Owner() == m_doc.get()) {
      (*it)->m_owner = this;
      m_handles.push_back(std::move(*it));
      it = source.m_handles.erase(it);
    } else {
      ++it;
    }
  }
}

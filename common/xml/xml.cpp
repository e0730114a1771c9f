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

CXML::CXML() : doc_(std::make_shared<Document>()), version_(kParserVersion60) {}

CXML::CXML(NoParser) : version_(kParserNone) {}

CXML::~CXML() {
  FreeHandles();
  doc_.reset();
}

Document& CXML::Doc(const char* operation) const {
  if (doc_ == nullptr) throw XmlComError(E_POINTER, operation);
  return *doc_;
}

Node CXML::StartNode(CXMLNode* parent, const char* operation) const {
  if (parent != nullptr) return parent->Element(operation);
  return Doc(operation).AsNode();
}

CXMLNode* CXML::AddHandle(Node element) {
  handles_.push_back(std::make_unique<CXMLNode>(this, element));
  return handles_.back().get();
}

std::unique_ptr<CXMLNode> CXML::TakeHandle(CXMLNode* handle) {
  for (auto* list : {&handles_, &detached_}) {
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

std::shared_ptr<Document> CXML::GetDocument() const { return doc_; }

CXMLNode* CXML::GetRoot() {
  Document& doc = Doc("firstChild");
  // The declaration is the first child to the DOM, so the root is not.
  if (doc.HasDeclaration()) return nullptr;
  Node first = doc.AsNode().FirstChild();
  if (!first || first.Type() != NodeType::kElement) return nullptr;
  return FindHandle(first);
}

CXMLNode* CXML::GetFirstChild(CXMLNode* node) {
  if (node == nullptr || !node->element_) return nullptr;
  return FindHandle(node->element_.FirstChild());
}

CXMLNode* CXML::GetNextSibling(CXMLNode* node) {
  if (node == nullptr || !node->element_) return nullptr;
  return FindHandle(node->element_.NextSibling());
}

// --- Handle registry ---

CXMLNode* CXML::FindHandle(Node node) const {
  if (!node) return nullptr;
  for (const auto& h : handles_) {
    if (h->element_ == node) return h.get();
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
  handles_.clear();
  detached_.clear();
}

std::vector<CXMLNode*> CXML::GetHandles() const {
  std::vector<CXMLNode*> out;
  out.reserve(handles_.size());
  for (const auto& h : handles_) out.push_back(h.get());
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
  auto it = std::find_if(handles_.begin(), handles_.end(), [&](const auto& h) { return h.get() == handle; });
  if (it != handles_.end()) {
    detached_.push_back(std::move(*it));
    handles_.erase(it);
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
    owned->owner_ = this;
    handles_.push_back(std::move(owned));
  }
  if (!target.AppendChild(moved->element_)) throw XmlComError(E_FAIL, "appendChild");
  // Within one wrapper every other handle already is where it belongs.
  if (&source == this) return;
  for (auto it = source.handles_.begin(); it != source.handles_.end();) {
    if ((*it)->element_.Owner() == doc_.get()) {
      (*it)->owner_ = this;
      handles_.push_back(std::move(*it));
      it = source.handles_.erase(it);
    } else {
      ++it;
    }
  }
}

// CXML, the suite's one XML document type: a DOM document with a registry of
// element handles (CXMLNode, xml_node.h) that the wrapper owns, so callers
// build, search and read documents without holding parser objects.
//
// Handles. Only elements get handles. The registry holds them in the order
// they were made; a load rebuilds it in document order. Every search and
// navigation returns an existing handle or null and never makes one, so an
// element without a handle (registry freed, element made elsewhere) is never
// returned. A handle stays valid until FreeHandles, RebuildHandles (and so
// any successful load) or the end of its CXML; one detached with DetachNode
// stays owned by its CXML until then too. After MoveNodeFrom the moved
// handles belong to, and search through, the receiving CXML.
//
// Parser. The parser is libxml2 (platform/xml). Documents are read as
// outside input: no network, no external entities, and a document with a
// DOCTYPE is refused as malformed, which is what the 6.0 generation of the
// system parser does by default; so the parser version code is 60. XPath 1.0
// is the query language of SelectSingleNode. White space between elements is
// kept as text, as libxml2 keeps it.
//
// Failures. A parser call that fails raises common::xml::XmlComError with its
// result code. E_POINTER (0x80004003) comes from every operation that needs
// the document when there is none (parser code 99), from an operation on a
// handle whose element is empty, from a null node where a node is required,
// and from DetachNode of an element without a parent. E_FAIL comes from a
// tree change the DOM forbids (an element name that is not an XML name, a
// second root element, a node under its own descendant) and from a failed
// Save. Loads, searches and reads report missing things with null, empty
// text, 0 or false, never with an exception.
//
// A CXML and its handles belong to one thread at a time; nothing is locked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/xml/xml_document.h"

class CXMLNode;

class CXML {
 public:
  // Parser version codes: which generation of the system parser the wrapper
  // bound. This build binds libxml2 and records kParserVersion60.
  static constexpr std::int32_t kParserVersion60 = 60;
  static constexpr std::int32_t kParserVersion30 = 30;
  static constexpr std::int32_t kParserVersion40 = 40;
  static constexpr std::int32_t kParserVersion26 = 26;
  static constexpr std::int32_t kParserVersionIndependent = 0;
  static constexpr std::int32_t kParserNone = 99;

  // An empty document.
  CXML();
  // A wrapper without a document, as when no parser can be bound: version
  // kParserNone, and every operation that needs the document raises E_POINTER.
  struct NoParser {};
  explicit CXML(NoParser);
  // Frees the handles, then releases the document.
  virtual ~CXML();
  CXML(const CXML&) = delete;
  CXML& operator=(const CXML&) = delete;

  std::int32_t GetParserVersion() const { return m_version; }

  // --- Document ---

  // Parses the text; on success rebuilds the registry and returns GetRoot.
  // On a parse error (also a DOCTYPE) returns null; document and registry
  // stay as they were.
  CXMLNode* LoadXml(const wchar_t* text);
  // Null, touching nothing, when the path does not exist or cannot be read.
  // Otherwise loads it; a file that does not parse leaves an empty document.
  // Then rebuilds the registry and returns GetRoot.
  CXMLNode* LoadFile(const wchar_t* path);
  // LoadFile; the document's text when it gave a handle, else empty.
  std::wstring LoadFileXml(const wchar_t* path);
  // Writes the document to the path as UTF-8; true, or raises E_FAIL.
  bool Save(const wchar_t* path);
  // The whole document as text.
  std::wstring GetXml() const;
  // A shared reference to the document; null without a parser.
  std::shared_ptr<platform::xml::Document> GetDocument() const;
  // The handle of the document's first child; null when that is not an
  // element (a declaration, comment or processing instruction comes first)
  // or the document is empty.
  CXMLNode* GetRoot();
  // Handles of the node's first child and next sibling; null for a null
  // node, an empty handle, or a child or sibling that has no handle.
  CXMLNode* GetFirstChild(CXMLNode* node);
  CXMLNode* GetNextSibling(CXMLNode* node);

  // --- Handle registry ---

  // The first handle in registry order for that element; null for none.
  CXMLNode* FindHandle(platform::xml::Node node) const;
  // FreeHandles, then a handle for every element, in document order.
  void RebuildHandles();
  // Deletes every handle (detached ones too); the document stays.
  void FreeHandles();
  // The registry, in order.
  std::vector<CXMLNode*> GetHandles() const;

  // --- Building ---

  // A new element under the parent (null: the document), first when atEnd
  // is false, else last; with a text node holding `text` when that is
  // neither null nor empty. The new element's handle is appended to the
  // registry and returned.
  CXMLNode* InsertElement(CXMLNode* parent, const wchar_t* name, const wchar_t* text, bool atEnd);
  CXMLNode* AddElement(CXMLNode* parent, const wchar_t* name, const wchar_t* text);
  // Appends a CDATA section with the text to the node; true.
  bool AddCData(CXMLNode* node, const wchar_t* text);
  // Sets the attribute (added, or an existing one of that name replaced);
  // false when the name is not an XML name.
  bool SetNodeAttribute(CXMLNode* node, const wchar_t* name, const wchar_t* value);
  // The node's CXMLNode::SetElementAttribute.
  bool SetElementAttribute(CXMLNode* node, const wchar_t* name, const wchar_t* value);

  // --- Moving ---

  // Takes the handle's element out of its parent and the handle out of the
  // registry (this CXML keeps owning it); returns the handle.
  CXMLNode* DetachNode(CXMLNode* handle);
  // Moves the element of `handle` (a handle of `source`) to the end of
  // `parent` (a handle of this wrapper), together with its handle and the
  // handles of every element that came along.
  void MoveNodeFrom(CXML& source, CXMLNode* handle, CXMLNode* parent);

  // --- Searches among children ---
  //
  // The start node is the parent's element, or the document node for a null
  // parent (for FindChildByAttributeNoCase: the document's first child, so
  // it never returns the root element). Only element children are
  // candidates; names compare exactly or, where said, in ASCII case only.
  // "Direct text" is the text of an element's own text children (not CDATA,
  // not descendants). An attribute "by folded name" is looked up under the
  // name in lower case, then in upper case. The first qualifying child ends
  // a search; its handle, or null when it has none, is the result.

  // Name exact.
  CXMLNode* FindChildByName(CXMLNode* parent, const wchar_t* name);
  // Name exact, direct text exact.
  CXMLNode* FindChildByText(CXMLNode* parent, const wchar_t* name, const wchar_t* text);
  // Every such child that has a handle, in document order.
  std::vector<CXMLNode*> FindChildrenByText(CXMLNode* parent, const wchar_t* name, const wchar_t* text);
  // Name in any case; attribute by folded name equals the value exactly.
  CXMLNode* FindChildByAttribute(CXMLNode* parent, const wchar_t* name, const wchar_t* attribute,
                                 const wchar_t* value);
  // Name in any case; attribute by folded name equals the value in any case.
  // With a null parent on a document without children: E_POINTER.
  CXMLNode* FindChildByAttributeNoCase(CXMLNode* parent, const wchar_t* name, const wchar_t* attribute,
                                       const wchar_t* value);
  // The first of FindChildrenByText whose attribute of exactly that name
  // equals the value in any case.
  CXMLNode* FindChildByTextAndAttribute(CXMLNode* parent, const wchar_t* name, const wchar_t* text,
                                        const wchar_t* attribute, const wchar_t* value);

  // The handle of the first element that the XPath 1.0 query selects from
  // the node; null when nothing, or no element, is selected, for a null node
  // and for any parser failure (a query that is not XPath included).
  CXMLNode* SelectSingleNode(CXMLNode* node, const wchar_t* query);

  // The node's name; empty for a null node.
  std::wstring GetNodeName(CXMLNode* node);
  // The node's attribute by folded name; empty for a null node or none.
  std::wstring GetNodeAttribute(CXMLNode* node, const wchar_t* name);

 private:
  friend class CXMLNode;
  platform::xml::Document& Doc(const char* operation) const;
  platform::xml::Node StartNode(CXMLNode* parent, const char* operation) const;
  CXMLNode* AddHandle(platform::xml::Node element);
  std::unique_ptr<CXMLNode> TakeHandle(CXMLNode* handle);

  std::shared_ptr<platform::xml::Document> m_doc;
  std::int32_t m_version;
  std::vector<std::unique_ptr<CXMLNode>> m_handles;
  // Handles taken out of the registry by DetachNode, still owned here.
  std::vector<std::unique_ptr<CXMLNode>> m_detached;
};

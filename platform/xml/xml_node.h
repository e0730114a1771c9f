// A reference to one node of an XML document (xml_document.h), with the DOM
// operations that the suite's XML wrapper is built from: navigation, names
// and values, attributes and changes to the tree.
//
// A Node is a plain pointer-sized value: copies refer to the same node and ==
// compares identity. It stays valid as long as the node's Document holds the
// same content (until a successful parse, Clear or the Document's end). Nodes
// taken out of the tree (RemoveChild, ReplaceContent, or made and never
// inserted) are not freed: they stay valid, detached, until their document
// goes, so a reference can never dangle because of a tree change.
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct _xmlNode;

namespace platform::xml {

class Document;

// The DOM node types, with their DOM numbers.
enum class NodeType : int {
  kUnknown = 0,
  kElement = 1,
  kAttribute = 2,
  kText = 3,
  kCData = 4,
  kEntityReference = 5,
  kEntity = 6,
  kProcessingInstruction = 7,
  kComment = 8,
  kDocument = 9,
  kDocumentType = 10,
  kDocumentFragment = 11,
  kNotation = 12,
};

class Node {
 public:
  Node() = default;
  explicit operator bool() const { return m_node != nullptr; }
  friend bool operator==(const Node&, const Node&) = default;

  // Everything below answers empty, null, false or kUnknown on a null Node.

  NodeType Type() const;
  // The DOM node name: the qualified name of an element ("p:name"), the
  // target of a processing instruction, "#text", "#cdata-section",
  // "#comment" or "#document".
  std::wstring Name() const;
  // The content of a text, CDATA, comment or processing-instruction node;
  // empty for elements and documents.
  std::wstring Value() const;

  Node Parent() const;
  Node FirstChild() const;
  Node NextSibling() const;
  bool HasChildren() const;
  // The Document the node belongs to (the one it was moved to, after a move).
  Document* Owner() const;

  // The value of the element's attribute of exactly that qualified name;
  // namespace declarations ("xmlns", "xmlns:p") count as attributes.
  std::optional<std::wstring> Attribute(std::wstring_view name) const;
  // Sets or adds the attribute; an existing one keeps its place. The value is
  // plain text, never markup. False when this is not an element or the name
  // is not an XML name.
  bool SetAttribute(std::wstring_view name, std::wstring_view value);
  // Sets the value of an attribute the element already has; false (and
  // nothing added) when it has none of that name.
  bool SetExistingAttribute(std::wstring_view name, std::wstring_view value);

  // Puts `child` before `reference`, a child of this node, or last when the
  // reference is null; a child that sits elsewhere (also in another
  // document) is moved. False, with nothing changed, when the DOM forbids
  // it: this is not an element or document; the child is null, a document
  // or an attribute, this node or one of its ancestors; the reference is not
  // a child of this node; or a document would get text or a second element.
  bool InsertBefore(Node child, Node reference);
  bool AppendChild(Node child) { return InsertBefore(child, Node()); }
  // Takes `child` out of this node; false when it is not a child of it.
  bool RemoveChild(Node child);
  // Replaces the content of an element with the text (no text node for an
  // empty text). The former children stay valid, detached.
  void ReplaceContent(std::wstring_view text);

  // The node and its content as XML text (the element's markup, without an
  // XML declaration or a final line end).
  std::wstring Serialize() const;

  // The first node that the XPath 1.0 expression selects with this node as
  // context, in document order; null when it selects nothing or no node set.
  // Sets *failed (when given) when the expression is not valid XPath.
  Node SelectSingleNode(std::wstring_view xpath, bool* failed = nullptr) const;

 private:
  friend class Document;
  friend class XslProcessor;
  explicit Node(_xmlNode* node) : m_node(node) {}
  _xmlNode* m_node = nullptr;
};

}  // namespace platform::xml

// An XML document over libxml2, for the suite's XML wrapper: parse from text
// or a file, serialise, save, and make nodes to insert (xml_node.h).
//
// Every document is parsed as outside input: no network, no DTD loading, no
// entity substitution, and a document with a document type declaration
// (which is where entities, external ones included, are declared) is refused
// before its declarations are read. Only the five predefined entities and
// character references are understood.
//
// A Document belongs to one thread at a time. It cannot be copied or moved:
// its nodes point back to it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/xml/xml_node.h"

struct _xmlDoc;

namespace platform::xml {

// Codes of ParseResult besides libxml2's own error numbers (all positive).
inline constexpr int kParseDoctypeRefused = -1;  // a DOCTYPE was found
inline constexpr int kParseUnreadable = -2;      // the file could not be read

struct ParseResult {
  int code = 0;  // 0: parsed
  int line = 0;  // line of the error, when known
  std::wstring reason;
  bool ok() const { return code == 0; }
};

class Document {
 public:
  // An empty document: no children.
  Document();
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // The document node: the parent of the top-level nodes.
  Node AsNode() const;
  // True when the content came from text that began with an XML declaration
  // ("<?xml ...?>"); such a document serialises with one again.
  bool HasDeclaration() const;
  // Gives the document an XML declaration (version 1.0) that names
  // `encoding` ("UTF-16" for a document that leaves as UTF-16 text):
  // Serialize writes it. Save always declares the UTF-8 it writes. Parsing
  // or clearing takes it away again.
  void DeclareEncoding(std::string_view encoding);

  // Replace the content with the parsed text or file; on failure the content
  // stays as it was. Text is taken as Unicode whatever its declaration says;
  // a file's bytes are decoded as its byte-order mark or declaration says.
  // A path that is not a plain file (a directory, a device) is unreadable.
  ParseResult Parse(std::wstring_view text);
  ParseResult ParseFile(const std::filesystem::path& path);
  // Removes all content.
  void Clear();

  // The whole document as text: its declaration when it has one, then each
  // top-level node followed by a line feed. Empty for an empty document.
  std::wstring Serialize() const;
  // Writes the document as UTF-8 (with a UTF-8 declaration when it has a
  // declaration). False when the file cannot be written.
  bool Save(const std::filesystem::path& path) const;

  // New nodes of this document, not yet in the tree (detached). An element
  // name must be an XML name, optionally with a prefix ("p:name"); null when
  // it is not.
  Node CreateElement(std::wstring_view name);
  Node CreateText(std::wstring_view text);
  Node CreateCData(std::wstring_view text);

 private:
  friend class Node;
  friend class XslProcessor;
  void Adopt(_xmlDoc* doc);
  void FreeContent();
  void NoteDetached(_xmlNode* node);
  void ForgetDetached(_xmlNode* node);

  _xmlDoc* m_doc = nullptr;
  // The encoding DeclareEncoding named; empty when none.
  std::string m_declaredEncoding;
  // Top nodes of the subtrees taken out of (or never put into) this
  // document's tree; freed with the document unless put back somewhere.
  std::vector<_xmlNode*> m_detached;
};

}  // namespace platform::xml

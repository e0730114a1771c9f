#include "platform/xml/xml_document.h"

#include <libxml/xmlsave.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/xml/xml_runtime.h"

namespace platform::xml {

using detail::Bytes;
using detail::FromXml;
using detail::ToUtf8;

namespace {

xmlDocPtr NewEmptyDoc() {
  xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
  // xmlNewDoc marks "no declaration" already; said here because
  // HasDeclaration depends on it.
  if (doc != nullptr) doc->standalone = -1;
  return doc;
}

// libxml2 keeps -1 in `standalone` when the text had no XML declaration,
// -2 for one without a standalone part, 0 or 1 for "no" or "yes".
std::string DeclarationText(const xmlDoc* doc, const char* encoding) {
  std::string decl = "<?xml version=\"";
  decl += doc->version != nullptr ? reinterpret_cast<const char*>(doc->version) : "1.0";
  decl += '"';
  if (encoding != nullptr) {
    decl += " encoding=\"";
    decl += encoding;
    decl += '"';
  }
  if (doc->standalone == 0) decl += " standalone=\"no\"";
  if (doc->standalone == 1) decl += " standalone=\"yes\"";
  decl += "?>\n";
  return decl;
}

// The top-level nodes, each followed by a line feed, as UTF-8.
std::string ContentUtf8(xmlDocPtr doc) {
  std::string out;
  xmlBufferPtr buf = xmlBufferCreate();
  if (buf == nullptr) return out;
  if (xmlSaveCtxtPtr save = xmlSaveToBuffer(buf, "UTF-8", XML_SAVE_NO_DECL)) {
    xmlSaveDoc(save, doc);
    xmlSaveClose(save);
    out.assign(reinterpret_cast<const char*>(xmlBufferContent(buf)), xmlBufferLength(buf));
  }
  xmlBufferFree(buf);
  return out;
}

}  // namespace

Document::Document() {
  detail::EnsureRuntime();
  Adopt(NewEmptyDoc());
}

Document::~Document() { FreeContent(); }

void Document::Adopt(xmlDocPtr doc) {
  FreeContent();
  m_declaredEncoding.clear();
  m_doc = doc;
  if (m_doc != nullptr) m_doc->_private = this;
}

void Document::FreeContent() {
  for (xmlNodePtr n : m_detached) {
    if (n->parent == nullptr && n->doc == m_doc) xmlFreeNode(n);
  }
  m_detached.clear();
  if (m_doc != nullptr) xmlFreeDoc(m_doc);
  m_doc = nullptr;
}

void Document::NoteDetached(xmlNodePtr node) {
  if (std::find(m_detached.rbegin(), m_detached.rend(), node) == m_detached.rend()) m_detached.push_back(node);
}

void Document::ForgetDetached(xmlNodePtr node) {
  // Newest first: a node just made is usually inserted at once.
  auto it = std::find(m_detached.rbegin(), m_detached.rend(), node);
  if (it != m_detached.rend()) m_detached.erase(std::next(it).base());
}

Node Document::AsNode() const { return Node(reinterpret_cast<xmlNodePtr>(m_doc)); }

bool Document::HasDeclaration() const { return m_doc != nullptr && m_doc->standalone != -1; }

void Document::DeclareEncoding(std::string_view encoding) {
  if (m_doc == nullptr) return;
  // A declaration without a standalone part, as a parsed one would be.
  if (m_doc->standalone == -1) m_doc->standalone = -2;
  m_declaredEncoding.assign(encoding);
}

ParseResult Document::Parse(std::wstring_view text) {
  const std::string utf8 = ToUtf8(text);
  ParseResult result;
  xmlDocPtr doc = detail::ParseGuarded(utf8.data(), utf8.size(), nullptr, "UTF-8",
                                       detail::kSafeParseOptions | XML_PARSE_IGNORE_ENC, detail::Names::kOwnStrings,
                                       nullptr, &result);
  if (doc != nullptr) Adopt(doc);
  return result;
}

ParseResult Document::ParseFile(const std::filesystem::path& path) {
  ParseResult result;
  // Only plain files: a directory reads as nothing, and a pipe or device
  // might never end.
  std::error_code ec;
  std::ifstream in;
  if (std::filesystem::is_regular_file(path, ec)) in.open(path, std::ios::binary);
  if (!in.is_open()) {
    result.code = kParseUnreadable;
    result.reason = L"the file cannot be read";
    return result;
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    result.code = kParseUnreadable;
    result.reason = L"the file cannot be read";
    return result;
  }
  xmlDocPtr doc = detail::ParseGuarded(bytes.data(), bytes.size(), path.c_str(), nullptr, detail::kSafeParseOptions,
                                       detail::Names::kOwnStrings, nullptr, &result);
  if (doc != nullptr) Adopt(doc);
  return result;
}

void Document::Clear() { Adopt(NewEmptyDoc()); }

std::wstring Document::Serialize() const {
  if (m_doc == nullptr) return {};
  const char* encoding = m_declaredEncoding.empty() ? nullptr : m_declaredEncoding.c_str();
  std::string out = HasDeclaration() ? DeclarationText(m_doc, encoding) : std::string();
  out += ContentUtf8(m_doc);
  return FromXml(Bytes(out));
}

bool Document::Save(const std::filesystem::path& path) const {
  if (m_doc == nullptr) return false;
  std::string out = HasDeclaration() ? DeclarationText(m_doc, "UTF-8") : std::string();
  out += ContentUtf8(m_doc);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) return false;
  file.write(out.data(), static_cast<std::streamsize>(out.size()));
  file.close();
  return !file.fail();
}

Node Document::CreateElement(std::wstring_view name) {
  if (m_doc == nullptr) return Node();
  const std::string n = ToUtf8(name);
  if (xmlValidateQName(Bytes(n), 0) != 0) return Node();
  xmlNodePtr element = xmlNewDocNode(m_doc, nullptr, Bytes(n), nullptr);
  if (element == nullptr) return Node();
  NoteDetached(element);
  return Node(element);
}

Node Document::CreateText(std::wstring_view text) {
  if (m_doc == nullptr) return Node();
  const std::string t = ToUtf8(text);
  xmlNodePtr node = xmlNewDocText(m_doc, Bytes(t));
  if (node == nullptr) return Node();
  NoteDetached(node);
  return Node(node);
}

Node Document::CreateCData(std::wstring_view text) {
  if (m_doc == nullptr) return Node();
  const std::string t = ToUtf8(text);
  xmlNodePtr node = xmlNewCDataBlock(m_doc, Bytes(t), xmlStrlen(Bytes(t)));
  if (node == nullptr) return Node();
  NoteDetached(node);
  return Node(node);
}

}  // namespace platform::xml

#include "platform/xml/xslt.h"

#include <libxslt/documents.h>
#include <libxslt/imports.h>
#include <libxslt/security.h>
#include <libxslt/transform.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "platform/resources/res_address.h"
#include "platform/text/codec.h"
#include "platform/xml/xml_document.h"
#include "platform/xml/xml_runtime.h"

namespace platform::xml {

namespace {

// CDATA in a style sheet is text, as xsltproc reads it.
constexpr int kStylesheetParseOptions = detail::kSafeParseOptions | XML_PARSE_NOCDATA;

void SilentGeneric(void*, const char*, ...) {}

xmlDocPtr LoadResourceDocument(const std::string& address, detail::Names names, xmlDictPtr dict) {
  const std::filesystem::path file = resources::ResolveResAddress(address);
  if (file.empty()) return nullptr;
  std::ifstream in(file, std::ios::binary);
  if (!in) return nullptr;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return nullptr;
  ParseResult result;
  return detail::ParseGuarded(bytes.data(), bytes.size(), address.c_str(), nullptr, kStylesheetParseOptions, names,
                              dict, &result);
}

// libxslt's one door to documents: imports, includes and document().
xmlDocPtr ResourceLoader(const xmlChar* uri, xmlDictPtr dict, int, void*, xsltLoadType) {
  if (uri == nullptr) return nullptr;
  const std::string address(reinterpret_cast<const char*>(uri));
  if (!resources::IsResAddress(address)) return nullptr;
  return LoadResourceDocument(address, detail::Names::kGivenDictionary, dict);
}

// xsltCheckRead files a "res:" URL under network access.
int AllowResourcesOnly(xsltSecurityPrefsPtr, xsltTransformContextPtr, const char* value) {
  return (value != nullptr && resources::IsResAddress(value)) ? 1 : 0;
}

// libxslt numbers the input's elements for fast ordering by writing into
// their unused content field; later changes to the tree would make that order
// wrong for the XPath queries of the DOM, so it is cleared again.
void ClearElementOrder(xmlNodePtr node) {
  while (node != nullptr) {
    if (node->type == XML_ELEMENT_NODE) {
      node->content = nullptr;
      if (node->children != nullptr) {
        node = node->children;
        continue;
      }
    }
    while (node != nullptr && node->next == nullptr) {
      node = node->parent;
      if (node != nullptr && node->type != XML_ELEMENT_NODE) node = nullptr;
    }
    if (node != nullptr) node = node->next;
  }
}

// Bytes in the output encoding back to text. libxslt writes UTF-8 when it
// has no encoder for the name, so that is the reading then too.
std::optional<std::wstring> Decode(const xmlChar* bytes, int size, const xmlChar* encoding) {
  const std::string_view raw(reinterpret_cast<const char*>(bytes), size > 0 ? static_cast<std::size_t>(size) : 0);
  xmlCharEncodingHandlerPtr handler =
      encoding != nullptr ? xmlFindCharEncodingHandler(reinterpret_cast<const char*>(encoding)) : nullptr;
  if (handler == nullptr || xmlStrcasecmp(BAD_CAST handler->name, BAD_CAST "UTF-8") == 0) {
    if (handler != nullptr) xmlCharEncCloseFunc(handler);
    return text::Utf8ToWide(raw);
  }
  std::optional<std::wstring> out;
  xmlBufferPtr in = xmlBufferCreate();
  xmlBufferPtr utf8 = xmlBufferCreate();
  if (in != nullptr && utf8 != nullptr && xmlBufferAdd(in, bytes, size) == 0) {
    bool ok = true;
    while (ok && xmlBufferLength(in) > 0) {
      const int before = xmlBufferLength(in);
      const int rc = xmlCharEncInFunc(handler, utf8, in);
      ok = (rc >= 0 || rc == -3) && xmlBufferLength(in) < before;
    }
    if (ok) {
      out = text::Utf8ToWide(std::string_view(reinterpret_cast<const char*>(xmlBufferContent(utf8)),
                                              static_cast<std::size_t>(xmlBufferLength(utf8))));
    }
  }
  if (in != nullptr) xmlBufferFree(in);
  if (utf8 != nullptr) xmlBufferFree(utf8);
  xmlCharEncCloseFunc(handler);
  return out;
}

void EnsureXsltRuntime() {
  detail::EnsureRuntime();
  static std::once_flag once;
  std::call_once(once, [] {
    xsltInit();
    // libxslt reports through process-wide hooks; the callers get results,
    // not messages on stderr.
    xsltSetGenericErrorFunc(nullptr, SilentGeneric);
    xsltSetLoaderFunc(ResourceLoader);
  });
}

}  // namespace

std::shared_ptr<XslStylesheet> XslStylesheet::Load(std::string_view address) {
  EnsureXsltRuntime();
  if (!resources::IsResAddress(address)) return nullptr;
  xmlDocPtr doc = LoadResourceDocument(std::string(address), detail::Names::kParserDictionary, nullptr);
  if (doc == nullptr) return nullptr;
  xsltStylesheetPtr style = xsltParseStylesheetDoc(doc);
  if (style == nullptr) {
    xmlFreeDoc(doc);  // not taken on failure
    return nullptr;
  }
  if (style->errors != 0) {
    xsltFreeStylesheet(style);  // frees the document too
    return nullptr;
  }
  return std::shared_ptr<XslStylesheet>(new XslStylesheet(style));
}

XslStylesheet::~XslStylesheet() {
  if (m_style != nullptr) xsltFreeStylesheet(m_style);
}

XslProcessor::XslProcessor(std::shared_ptr<XslStylesheet> stylesheet)
    : m_stylesheet(std::move(stylesheet)), m_security(xsltNewSecurityPrefs()) {
  if (m_security != nullptr) {
    xsltSetSecurityPrefs(m_security, XSLT_SECPREF_READ_FILE, xsltSecurityForbid);
    xsltSetSecurityPrefs(m_security, XSLT_SECPREF_WRITE_FILE, xsltSecurityForbid);
    xsltSetSecurityPrefs(m_security, XSLT_SECPREF_CREATE_DIRECTORY, xsltSecurityForbid);
    xsltSetSecurityPrefs(m_security, XSLT_SECPREF_WRITE_NETWORK, xsltSecurityForbid);
    xsltSetSecurityPrefs(m_security, XSLT_SECPREF_READ_NETWORK, AllowResourcesOnly);
  }
}

XslProcessor::~XslProcessor() {
  if (m_security != nullptr) xsltFreeSecurityPrefs(m_security);
}

std::optional<std::wstring> XslProcessor::Transform(const Document& input) {
  if (m_stylesheet == nullptr || m_security == nullptr || input.m_doc == nullptr) return std::nullopt;
  xsltStylesheetPtr style = m_stylesheet->m_style;
  xmlDocPtr doc = input.m_doc;
  xsltTransformContextPtr ctxt = xsltNewTransformContext(style, doc);
  if (ctxt == nullptr) return std::nullopt;
  xsltSetCtxtSecurityPrefs(m_security, ctxt);
  xsltSetTransformErrorFunc(ctxt, nullptr, SilentGeneric);
  xsltSetCtxtParseOptions(ctxt, kStylesheetParseOptions);
  xmlDocPtr result = xsltApplyStylesheetUser(style, doc, nullptr, nullptr, nullptr, ctxt);
  const bool failed = result == nullptr || ctxt->state == XSLT_STATE_ERROR || ctxt->state == XSLT_STATE_STOPPED;
  xsltFreeTransformContext(ctxt);
  ClearElementOrder(doc->children);

  std::optional<std::wstring> out;
  if (!failed) {
    xmlChar* bytes = nullptr;
    int size = 0;
    if (xsltSaveResultToString(&bytes, &size, result, style) == 0) {
      const xmlChar* encoding = nullptr;
      XSLT_GET_IMPORT_PTR(encoding, style, encoding)
      out = Decode(bytes, size, encoding);
    }
    if (bytes != nullptr) xmlFree(bytes);
  }
  if (result != nullptr) xmlFreeDoc(result);
  return out;
}

}  // namespace platform::xml

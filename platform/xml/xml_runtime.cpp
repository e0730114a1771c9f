#include "platform/xml/xml_runtime.h"

#include <libxml/xmlerror.h>

#include <climits>
#include <mutex>

#include "platform/text/codec.h"

namespace platform::xml::detail {

namespace {

void SilentGeneric(void*, const char*, ...) {}

// Set while this thread parses; a parse never starts another one.
thread_local bool* t_doctypeSeen = nullptr;

// Called by the parser at "<!DOCTYPE", before any declaration is read.
void RefuseDoctype(void* userData, const xmlChar*, const xmlChar*, const xmlChar*) {
  if (t_doctypeSeen != nullptr) *t_doctypeSeen = true;
  xmlStopParser(static_cast<xmlParserCtxtPtr>(userData));
}

}  // namespace

void EnsureRuntime() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
  });
  // libxml2 keeps its generic error hook per thread.
  thread_local bool threadReady = false;
  if (!threadReady) {
    xmlSetGenericErrorFunc(nullptr, SilentGeneric);
    threadReady = true;
  }
}

std::string ToUtf8(std::wstring_view text) { return text::WideToUtf8(text); }

std::wstring FromXml(const xmlChar* text) {
  if (text == nullptr) return {};
  return text::Utf8ToWide(reinterpret_cast<const char*>(text));
}

const xmlChar* Bytes(const std::string& utf8) { return reinterpret_cast<const xmlChar*>(utf8.c_str()); }

xmlDocPtr ParseGuarded(const char* bytes, std::size_t size, const char* url, const char* encoding, int options,
                       Names names, xmlDictPtr dict, ParseResult* result) {
  EnsureRuntime();
  *result = ParseResult{};
  if (size > static_cast<std::size_t>(INT_MAX)) {
    result->code = XML_ERR_NO_MEMORY;
    result->reason = L"document too large";
    return nullptr;
  }
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (ctxt == nullptr) {
    result->code = XML_ERR_NO_MEMORY;
    return nullptr;
  }
  if (names == Names::kGivenDictionary && dict != nullptr) {
    xmlDictFree(ctxt->dict);
    ctxt->dict = dict;
    xmlDictReference(dict);
  } else if (names == Names::kOwnStrings) {
    options |= XML_PARSE_NODICT;
  }
  bool doctypeSeen = false;
  t_doctypeSeen = &doctypeSeen;
  ctxt->sax->internalSubset = RefuseDoctype;
  xmlDocPtr doc = xmlCtxtReadMemory(ctxt, bytes, static_cast<int>(size), url, encoding, options);
  t_doctypeSeen = nullptr;
  if (doctypeSeen) {
    result->code = kParseDoctypeRefused;
    result->reason = L"a document type declaration is not accepted";
  } else if (doc == nullptr || !ctxt->wellFormed) {
    const xmlError* error = xmlCtxtGetLastError(ctxt);
    result->code = (error != nullptr && error->code != 0) ? error->code : XML_ERR_DOCUMENT_EMPTY;
    if (error != nullptr) {
      result->line = error->line;
      result->reason = FromXml(reinterpret_cast<const xmlChar*>(error->message));
      while (!result->reason.empty() && result->reason.back() == L'\n') result->reason.pop_back();
    }
  }
  if (!result->ok() && doc != nullptr) {
    xmlFreeDoc(doc);
    doc = nullptr;
  }
  xmlFreeParserCtxt(ctxt);
  return doc;
}

}  // namespace platform::xml::detail

// What the XML document, node and XSLT code share inside this folder: the
// one-time libxml2 set-up, text conversions and the guarded parser.
// Not for use outside platform/xml.
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <string>
#include <string_view>

#include "platform/xml/xml_document.h"

namespace platform::xml::detail {

// Initialises libxml2 once per process and routes its error reports away
// from the standard error stream. libxslt is set up by the XSLT code
// (xslt.cpp) when a style sheet is first loaded, so that a program that only
// parses documents does not load it.
void EnsureRuntime();

std::string ToUtf8(std::wstring_view text);
std::wstring FromXml(const xmlChar* text);
const xmlChar* Bytes(const std::string& utf8);

// Options for every parse: no network, entities left alone, no DTD loading,
// no error printing.
inline constexpr int kSafeParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// How the names of a parsed document are kept. Documents of the DOM keep
// their own strings, so their nodes can move between documents; libxslt
// wants the names of its documents in a dictionary: the parser's own for a
// style sheet it is about to compile, the transformation's for the ones it
// loads on the way.
enum class Names { kOwnStrings, kParserDictionary, kGivenDictionary };

// Parses bytes with the options; a document type declaration stops the parse
// at once and is reported as kParseDoctypeRefused. `encoding` (may be null)
// overrides detection; `url` (may be null) becomes the document's base.
// Null on failure, with *result set.
xmlDocPtr ParseGuarded(const char* bytes, std::size_t size, const char* url, const char* encoding, int options,
                       Names names, xmlDictPtr dict, ParseResult* result);

}  // namespace platform::xml::detail

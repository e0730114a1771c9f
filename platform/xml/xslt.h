// XSLT 1.0 over libxslt, for style sheets that live in resource modules.
//
// Style sheets are named by resource address ("res://ksdloc_en-US/html/250",
// platform/resources/res_address.h); so are the documents they import,
// include or read with document(). Nothing else is read: any other address
// (a file, the network) is refused, and the output cannot be written
// anywhere but the result. Style sheet documents are parsed like outside
// input (xml_document.h): a style sheet with a DOCTYPE does not load.
//
// Objects belong to the thread that uses them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct _xsltStylesheet;
struct _xsltSecurityPrefs;

namespace platform::xml {

class Document;

// A compiled style sheet.
class XslStylesheet {
 public:
  // Loads the style sheet at a resource address and compiles it. Null when
  // the address names no resource, the resource is not well-formed XML or it
  // is not a valid style sheet (its imports included).
  static std::shared_ptr<XslStylesheet> Load(std::string_view address);
  ~XslStylesheet();
  XslStylesheet(const XslStylesheet&) = delete;
  XslStylesheet& operator=(const XslStylesheet&) = delete;

 private:
  friend class XslProcessor;
  explicit XslStylesheet(_xsltStylesheet* style) : m_style(style) {}
  _xsltStylesheet* m_style;
};

// Runs one style sheet over documents.
class XslProcessor {
 public:
  explicit XslProcessor(std::shared_ptr<XslStylesheet> stylesheet);
  ~XslProcessor();
  XslProcessor(const XslProcessor&) = delete;
  XslProcessor& operator=(const XslProcessor&) = delete;

  // The output of the style sheet over the document, as text. The output is
  // serialised as the style sheet's xsl:output asks (method, encoding,
  // indentation, declaration: the bytes xsltproc would write) and decoded
  // back from that encoding. nullopt when the transformation fails (an
  // xsl:message with terminate="yes", a refused document() address, a
  // run-time error) or its output cannot be decoded.
  std::optional<std::wstring> Transform(const Document& input);

 private:
  std::shared_ptr<XslStylesheet> m_stylesheet;
  _xsltSecurityPrefs* m_security;
};

}  // namespace platform::xml

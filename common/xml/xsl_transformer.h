// CXslTransformer turns a CXML document into HTML with an XSL style sheet of
// the program's current resource module (platform/resources), named by its
// resource number: the log viewer's report pages 250 (shown) and 271
// (printed).
//
// Callers make one on the stack around a rendering. Its lifetime is what it
// guards: it holds the compiled style sheet and the processor of the latest
// rendering and releases them when it goes. (Where the programs came from,
// it also entered and left the thread's COM apartment; there is no COM here,
// so construction and destruction do nothing else.) It belongs to the thread
// that made it, like the CXML it renders.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/xml/xslt.h"

class CXML;

class CXslTransformer {
 public:
  CXslTransformer();
  ~CXslTransformer();
  CXslTransformer(const CXslTransformer&) = delete;
  CXslTransformer& operator=(const CXslTransformer&) = delete;

  // Renders the document with the style sheet at StylesheetAddress(id).
  // Empty text when there is no current module or the style sheet does not
  // load or compile. A transformation that fails (or a wrapper without a
  // document) raises common::xml::XmlComError. The output is decoded from
  // the encoding the style sheet's xsl:output declares and cut at a NUL.
  // Each rendering replaces the style sheet and processor of the one before.
  std::wstring TransformToHtml(CXML& xml, std::int32_t stylesheetId);

  // "res://<current module>/html/<id>": where style sheet `id` is read
  // from; empty when the program has no current module.
  static std::string StylesheetAddress(std::int32_t stylesheetId);

 private:
  // The compiled style sheet (it holds its own document) and its processor.
  std::shared_ptr<platform::xml::XslStylesheet> m_stylesheet;
  std::unique_ptr<platform::xml::XslProcessor> m_processor;
};

#include "common/xml/xsl_transformer.h"

#include "common/xml/xml.h"
#include "common/xml/xml_com_error.h"
#include "platform/resources/res_address.h"
#include "platform/resources/resource_module.h"

CXslTransformer::CXslTransformer() = default;

CXslTransformer::~CXslTransformer() {
  m_processor.reset();
  m_stylesheet.reset();
}

std::string CXslTransformer::StylesheetAddress(std::int32_t stylesheetId) {
  std::shared_ptr<const platform::resources::ResourceModule> module = platform::resources::CurrentModule();
  if (module == nullptr) return {};
  return platform::resources::MakeResAddress(module->Name(), platform::resources::kTypeHtml, stylesheetId);
}

std::wstring CXslTransformer::TransformToHtml(CXML& xml, std::int32_t stylesheetId) {
  m_processor.reset();
  m_stylesheet.reset();

  const std::string address = StylesheetAddress(stylesheetId);
  if (address.empty()) return {};
  m_stylesheet = platform::xml::XslStylesheet::Load(address);
  if (m_stylesheet == nullptr) return {};
  m_processor = std::make_unique<platform::xml::XslProcessor>(m_stylesheet);

  std::shared_ptr<platform::xml::Document> doc = xml.GetDocument();
  if (doc == nullptr) throw common::xml::XmlComError(E_POINTER, "transform");
  std::optional<std::wstring> html = m_processor->Transform(*doc);
  if (!html) throw common::xml::XmlComError(E_FAIL, "transform");
  if (std::size_t nul = html->find(L'\0'); nul != std::wstring::npos) html->resize(nul);
  return std::move(*html);
}

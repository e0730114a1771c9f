// Outside XML through the suite's document wrapper: requests on the core's
// pipe and files the programs load. Whatever the bytes, parsing must refuse
// or succeed cleanly, a parsed document must serialise to text that parses
// back to the same text, and searches and queries must only ever return
// handles of the document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "common/text/conversions.h"
#include "common/xml/xml.h"
#include "common/xml/xml_escape.h"
#include "common/xml/xml_node.h"
#include "platform/text/codec.h"

namespace {

void CheckRoundTrip(CXML& xml) {
  const std::wstring text = xml.GetXml();
  CXML again;
  again.LoadXml(text.c_str());
  if (again.GetXml() != text) std::abort();
}

void Explore(CXML& xml) {
  const std::vector<CXMLNode*> handles = xml.GetHandles();
  CXMLNode* root = xml.GetRoot();
  CXMLNode* parent = root != nullptr ? root : (handles.empty() ? nullptr : handles.front());
  CXMLNode* found[] = {
      xml.FindChildByName(parent, L"item"),
      xml.FindChildByText(parent, L"item", L"x"),
      xml.FindChildByAttribute(parent, L"item", L"id", L"1"),
      xml.FindChildByTextAndAttribute(parent, L"item", L"x", L"id", L"1"),
      xml.SelectSingleNode(parent, L"//*[@id][last()]"),
      xml.SelectSingleNode(parent, L"descendant::*[contains(., 'a')]"),
  };
  for (CXMLNode* h : found) {
    if (h == nullptr) continue;
    if (h->GetOwner() != &xml) std::abort();
    (void)h->GetXml();
    (void)h->GetAttributeInt(L"id");
  }
  if (parent != nullptr) {
    for (CXMLNode* child : parent->GetChildren()) {
      (void)child->GetText();
      (void)xml.GetNodeAttribute(child, L"ID");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  // As text, the way pipe requests arrive.
  const std::wstring text = platform::text::Utf8ToWide(bytes);
  CXML xml;
  if (xml.LoadXml(text.c_str()) != nullptr || !xml.GetHandles().empty()) {
    CheckRoundTrip(xml);
    Explore(xml);
  }

  // As a file, whose bytes declare their own encoding.
  static const std::string path = (std::filesystem::temp_directory_path() /
                                   ("xml_parse_fuzz." + std::to_string(std::random_device()()) + ".xml"))
                                      .string();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  CXML fromFile;
  const std::wstring widePath = platform::text::Utf8ToWide(path);
  fromFile.LoadFile(widePath.c_str());
  CheckRoundTrip(fromFile);
  Explore(fromFile);

  // Escaped free text always makes a readable document and reads back as
  // escaped.
  {
    const std::wstring escaped = common::xml::XmlEscape(text, false);
    CXML built;
    CXMLNode* e = built.AddElement(nullptr, L"e", escaped.c_str());
    e->SetAttribute(L"a", escaped.c_str());
    e->SetAttribute(L"m", common::xml::XmlEscape(text, true).c_str());
    CXML back;
    CXMLNode* root = back.LoadXml(built.GetXml().c_str());
    if (root == nullptr || root->GetText() != escaped || root->GetAttribute(L"a") != escaped) std::abort();
  }
  return 0;
}

// CXMLNode, a handle of one element of a CXML document (xml.h). Handles are
// made and owned by their CXML; callers never create or delete the ones they
// are given. A default-constructed handle has an empty element: every
// operation on it raises common::xml::XmlComError(E_POINTER).
//
// Reads of missing attributes give empty text, 0 or false. A failing parser
// call raises XmlComError (see xml.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/xml/xml_node.h"

class CXML;

class CXMLNode {
 public:
  CXMLNode() = default;
  CXMLNode(CXML* owner, platform::xml::Node element) : m_element(element), m_owner(owner) {}
  CXMLNode(const CXMLNode&) = delete;
  CXMLNode& operator=(const CXMLNode&) = delete;

  // The element, and the CXML whose registry this handle's searches use.
  platform::xml::Node GetElement() const { return m_element; }
  CXML* GetOwner() const { return m_owner; }

  // --- Values ---

  // The element's qualified name.
  std::wstring GetName() const;
  // The element's direct text: its own text children, joined; not CDATA, not
  // the text of child elements.
  std::wstring GetText() const;
  // The element and its content as XML text.
  std::wstring GetXml() const;
  // The attribute of exactly that name; empty when missing.
  std::wstring GetAttribute(const wchar_t* name) const;
  // The attribute read as a 32-bit decimal number: leading white space, an
  // optional sign, digits up to the first other character; 0 for an empty or
  // missing value or no digits; clamped to the 32-bit range.
  std::int32_t GetAttributeInt(const wchar_t* name) const;
  // True when the attribute is "true" in any letter case.
  bool GetAttributeBool(const wchar_t* name) const;

  // --- Changes ---

  // Sets or adds the attribute; false when the name is not an XML name.
  bool SetAttribute(const wchar_t* name, const wchar_t* value);
  bool SetAttributeInt(const wchar_t* name, std::int32_t value);
  // "true" or "false".
  bool SetAttributeBool(const wchar_t* name, bool value);
  // Sets an attribute the element already has; false, adding nothing, when
  // it has none of that name.
  bool SetElementAttribute(const wchar_t* name, const wchar_t* value);
  bool SetElementAttributeInt(const wchar_t* name, std::int32_t value);
  // Replaces the element's content with the text. Child elements taken out
  // keep their handles, detached.
  void SetText(const wchar_t* text);
  // Moves the child's element to the end of this element; nothing for a null
  // child. Raises E_FAIL when the child is this element or an ancestor of
  // it, or belongs to another document (CXML::MoveNodeFrom moves between
  // documents).
  void AppendChild(CXMLNode* child);

  // --- Navigation ---

  // The handle of the first child element named so in any ASCII case; null
  // when there is none or it has no handle.
  CXMLNode* FindChild(const wchar_t* name) const;
  // The handles of the child elements that have one, in document order.
  std::vector<CXMLNode*> GetChildren() const;

 private:
  friend class CXML;
  platform::xml::Node Element(const char* operation) const;

  platform::xml::Node m_element;
  CXML* m_owner = nullptr;
};

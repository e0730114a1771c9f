// CFilterPart: the base of the filter's parts (the login gate, the connect
// rules, the request inspector, the packet rules, the POST collector). Each
// is made by its CFilter, which outlives it, and reaches what the parts
// share (the client, the lists, the flags, the redirect answers) through it.
#pragma once

namespace core::service {

class CFilter;

class CFilterPart {
 public:
  explicit CFilterPart(CFilter& filter) : m_filter(filter) {}
  CFilterPart(const CFilterPart&) = delete;
  CFilterPart& operator=(const CFilterPart&) = delete;

 protected:
  ~CFilterPart() = default;

  CFilter& m_filter;
};

}  // namespace core::service

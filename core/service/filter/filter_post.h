// CPostCollector: POST bodies and private data. A posted body that arrives
// over several chunks is collected on the connection record, up to a bound,
// and searched once when complete; private data found in a body or a URL is
// reported to the client, never blocked.
#pragma once

#include <string_view>

#include "core/service/connection/connection_record.h"
#include "core/service/connection/stream_buffer.h"
#include "core/service/filter/filter_lists.h"
#include "core/service/filter/filter_part.h"

namespace core::service {


class CPostCollector : public CFilterPart {
 public:
  using CFilterPart::CFilterPart;

  // A POST request's chunk: its body is searched, or kept on the record
  // when more of it comes with later chunks.
  void Start(CConnectionRecord& record, const CStreamBuffer& data);
  // A chunk after the request; true when it continued a kept body.
  bool Continue(CConnectionRecord& record, const CStreamBuffer& data);
  // Searches a body still being collected when its connection starts a new
  // request (the body is then as complete as it gets).
  void FinishPending(CConnectionRecord& record);

  // Reports private data found in `text` (ANSI) with `url`; never blocks.
  void ReportPrivacyData(const CConnectionRecord& record, const FilterLists& lists, std::string_view url,
                         std::string_view text);

 private:
  // The same for a body, searched as its decoded text.
  void ReportPrivacyData(const CConnectionRecord& record, const FilterLists& lists, std::string_view url,
                         const CStreamBuffer& body);
};

}  // namespace core::service

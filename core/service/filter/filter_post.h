// CPostCollector: POST bodies and private data. A posted body that arrives
// over several chunks is collected on the connection record, up to a bound,
// and searched once when complete; private data found in a body or a URL is
// reported to the client, never blocked.
#pragma once

#include <string_view>

#include "core/service/connection/connection_record.h"
#include "core/service/connection/stream_buffer.h"
#include "core/service/filter/filter_lists.h"
#include "core/service/filter/filter_context.h"

namespace core::service {

// Each searches with the lists and flags of the decision's context.
class CPostCollector {
 public:
  CPostCollector() = default;
  CPostCollector(const CPostCollector&) = delete;
  CPostCollector& operator=(const CPostCollector&) = delete;

  // A POST request's chunk: its body is searched, or kept on the record
  // when more of it comes with later chunks.
  void Start(FilterContext& context, CConnectionRecord& record, const CStreamBuffer& data);
  // A chunk after the request; true when it continued a kept body.
  bool Continue(FilterContext& context, CConnectionRecord& record, const CStreamBuffer& data);
  // Searches a body still being collected when its connection starts a new
  // request (the body is then as complete as it gets).
  void FinishPending(FilterContext& context, CConnectionRecord& record);

  // Reports private data found in `text` (ANSI) with `url`; never blocks.
  void ReportPrivacyData(FilterContext& context, const CConnectionRecord& record, std::string_view url,
                         std::string_view text);

 private:
  // The same for a body, searched as its decoded text.
  void ReportPrivacyData(FilterContext& context, const CConnectionRecord& record, std::string_view url,
                         const CStreamBuffer& body);
};

}  // namespace core::service

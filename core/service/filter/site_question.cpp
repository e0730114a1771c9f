#include "core/service/filter/site_question.h"

#include <utility>

#include "core/service/client/answer_wait.h"
#include "core/service/client/my_client_interface.h"

namespace core::service {

Decision<SiteAnswer> AskSite(CMyClientInterface& client, const CConnectionRecord& record, const std::string& url,
                             DecisionRoad& road) {
  const auto id = static_cast<LONGLONG>(record.m_id);
  co_return co_await road.Ask<SiteAnswer>(
      [&client, id, &url](AskedFrom from, auto done) {
        client.ShouldBlockSite(id, url, from, [done = std::move(done)](bool block, std::string reason) mutable {
          done(SiteAnswer{block, std::move(reason)});
        });
      },
      [&client, id, &url] {
        auto [block, reason] = WaitForAnswer<bool, std::string>(
            [&client, id, &url](AskedFrom from, CMyClientInterface::SiteVerdictCallback done) {
              client.ShouldBlockSite(id, url, from, std::move(done));
            });
        return SiteAnswer{block, std::move(reason)};
      });
}

}  // namespace core::service

// Feeds arbitrary list texts, as a hostile client could hand them over in
// list files or answers, to the socket filter's list readers (word, privacy,
// search-term and e-mail lists, packet rule lists and monitor commands), and
// matches what they read against arbitrary URLs, posted bodies and traffic.
//
// Input: UTF-16LE units; the first unit picks which list the text goes to
// and a position; the text is split at U+FFFE into the list and the text
// matched. Whatever arrives, nothing reads outside its input, a form value
// is never longer than its bound, and a safe-search URL always carries the
// safe parameter once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/text/codec.h"
#include "sockfilter/core/list_matching.h"
#include "sockfilter/core/packet_filter.h"
#include "sockfilter/core/user_lists.h"

namespace {

// Answers every question at once, with nothing.
class SilentClient final : public sockfilter::ClientQuestions {
 public:
  sockfilter::RequestResult MakeRequest(std::wstring_view, std::wstring& reply) override {
    reply.clear();
    return sockfilter::RequestResult::Answered;
  }
  bool Reachable() override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::wstring input =
      platform::text::Utf16LeToWide(std::string_view(reinterpret_cast<const char*>(data), size & ~std::size_t(1)));
  if (input.empty()) return 0;
  const unsigned pick = static_cast<unsigned>(input[0]);
  const std::wstring_view rest = std::wstring_view(input).substr(1);
  const std::size_t split = rest.find(L'\uFFFE');
  const std::wstring_view list = rest.substr(0, split);
  const std::wstring_view text = split == std::wstring_view::npos ? std::wstring_view() : rest.substr(split + 1);

  sockfilter::UserLists lists;
  if (pick % 6 == 4) {
    for (const sockfilter::PatternRule& rule : sockfilter::ParseRuleList(list)) {
      if (rule.values.size() > sockfilter::kMaxRuleValues) std::abort();
      rule.Matches(text);
    }
    return 0;
  }
  if (pick % 6 == 5) {
    SilentClient client;
    sockfilter::SocketWatch watches[8];
    sockfilter::PacketFilter filter(client, [&](int fd) { return fd >= 0 && fd < 8 ? &watches[fd] : nullptr; });
    filter.RunCommands(list);
    filter.RunCommands(list);
    sockfilter::SocketWatch watch;
    filter.CheckConnection(sockfilter::Destination::Ipv4(192, 0, 2, 1, 80), watch);
    filter.PortRefused(static_cast<std::uint16_t>(pick));
    return 0;
  }
  switch (pick % 4) {
    case 0:
      lists.FileBadWords(list);
      break;
    case 1:
      lists.FilePrivacyData(list);
      break;
    case 2:
      lists.FileSearchTerms(list);
      break;
    default:
      lists.FileEmailClients(list);
      break;
  }
  sockfilter::MatchKeywords(lists.badWords, text);
  for (const sockfilter::PrivacyHit& hit : sockfilter::MatchPrivacyData(lists, text)) {
    if (hit.value.size() > 500) std::abort();
  }
  if (sockfilter::FieldValue(text, pick >> 2).size() > 500) std::abort();
  sockfilter::PercentDecodeWide(text);
  if (const auto safe = sockfilter::SafeSearchUrl(lists.searchTerms, text)) {
    const sockfilter::SearchTerm* used = nullptr;
    for (const auto& term : lists.searchTerms) {
      if (sockfilter::UrlHost(text).find(term.hostPattern) != std::wstring_view::npos) {
        used = &term;
        break;
      }
    }
    if (used == nullptr || safe->find(used->safeParameter) == std::wstring::npos) std::abort();
  }
  sockfilter::ListFilePath(list);
  return 0;
}

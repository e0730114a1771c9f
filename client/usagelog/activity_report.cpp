#include "client/usagelog/activity_report.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <numeric>
#include <random>

#include "client/settings/video_filter_settings.h"
#include "common/text/compare.h"
#include "common/xml/xml_escape.h"

namespace client::usagelog {
namespace {

using platform::xml::Node;
using platform::xml::NodeType;

constexpr std::size_t kVideoTitleLimit = 80;
constexpr std::size_t kVideoDescriptionLimit = 250;
constexpr std::size_t kPostTextLimit = 100;
constexpr std::size_t kCancelCheckEvery = 100;

// Sites that say nothing of what the member did: advertising, analytics,
// content delivery and our own service.
const wchar_t* const kExcludedSites[] = {
    L"doubleclick.net",   L"google-analytics.com", L"googlesyndication.com", L"googleadservices.com",
    L"scorecardresearch.com", L"quantserve.com",   L"akamaihd.net",          L"cloudfront.net",
    L"gstatic.com",       L"googleapis.com",       L"2mdn.net",              L"kinshield.net",
};

std::wstring Escaped(const std::wstring& text) { return common::xml::XmlEscape(text, true); }
std::wstring Bool(bool value) { return value ? L"true" : L"false"; }

std::wstring TextOf(const Node& element) {
  std::wstring text;
  for (Node child = element.FirstChild(); child; child = child.NextSibling()) {
    if (child.Type() == NodeType::kText || child.Type() == NodeType::kCData) text += child.Value();
  }
  return text;
}

// The first child element of that name for which `match` holds.
template <typename Match>
Node FindChild(const Node& parent, std::wstring_view name, Match match) {
  for (Node child = parent.FirstChild(); child; child = child.NextSibling()) {
    if (child.Type() == NodeType::kElement && child.Name() == name && match(child)) return child;
  }
  return Node();
}

void AddOne(Node element, const wchar_t* attribute) {
  const std::wstring value = element.Attribute(attribute).value_or(L"0");
  element.SetAttribute(attribute, std::to_wstring(std::wcstoul(value.c_str(), nullptr, 10) + 1));
}

std::wstring SiteText(const requests::CUrlRecord& url) { return SiteName(url); }

std::wstring ProgramFile(const std::wstring& program) {
  const std::size_t comma = program.find(L',');
  return comma == std::wstring::npos ? program : program.substr(comma + 1);
}

std::wstring LocalDate(std::int64_t time) {
  const std::time_t t = static_cast<std::time_t>(time);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return std::wstring();
  wchar_t text[32];
  return std::wcsftime(text, 32, L"%x", &local) ? std::wstring(text) : std::wstring();
}

std::wstring CDataText(const std::wstring& text) { return common::xml::XmlEscape(text, false); }

// CDATA sections that hold the text; a "]]>" inside it is split across two
// sections, since one section cannot hold it.
void AppendCData(platform::xml::Document& document, Node parent, const std::wstring& text) {
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(L"]]>", start)) != std::wstring::npos; start = at + 2) {
    parent.AppendChild(document.CreateCData(text.substr(start, at + 2 - start)));
  }
  parent.AppendChild(document.CreateCData(text.substr(start)));
}

}  // namespace

std::wstring ReportTimeText(std::int64_t time) {
  const std::time_t t = static_cast<std::time_t>(time);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return std::wstring();
  wchar_t text[64];
  return std::wcsftime(text, 64, L"%m/%d/%Y - %I:%M %p", &local) ? std::wstring(text) : std::wstring();
}

UsageReportBuilder::UsageReportBuilder(ActivityReportOptions options)
    : m_options(std::move(options)), m_excludedSites(std::begin(kExcludedSites), std::end(kExcludedSites)) {}

Node UsageReportBuilder::Add(Node parent, const wchar_t* name, const std::wstring& text) {
  Node element = m_document->CreateElement(name);
  if (!text.empty()) element.AppendChild(m_document->CreateText(text));
  parent.AppendChild(element);
  return element;
}

std::wstring UsageReportBuilder::Reason(const std::wstring& category, bool blocked) const {
  return m_options.reasonText ? m_options.reasonText(category, blocked) : category;
}

bool UsageReportBuilder::Build(platform::xml::Document& document, const std::vector<const CUsageLogRequest*>& records,
                               const ActivityReportInput& input) {
  m_document = &document;
  m_root = document.CreateElement(L"activity");
  if (!document.AsNode().AppendChild(m_root)) return true;
  m_websites = Add(m_root, L"websites");
  m_urls = Add(m_websites, L"urls");
  m_searchTerms = Add(m_websites, L"search_terms");
  m_siteVisits = Add(m_websites, L"site_visits");
  m_usage = Add(m_websites, L"usage");
  m_videos = Add(m_root, L"videos");
  m_music = Add(m_root, L"music");
  m_im = Add(m_root, L"im");
  m_apps = Add(m_root, L"apps");
  m_socialnet = Add(m_root, L"socialnet");
  m_email = Add(m_root, L"email");
  std::wstring jsPath;
  for (wchar_t c : input.resourcePath) jsPath += c == L'\\' ? std::wstring(L"\\\\") : std::wstring(1, c);
  m_root.SetAttribute(L"username", input.userName);
  m_root.SetAttribute(L"begin-date", LocalDate(input.beginDate));
  m_root.SetAttribute(L"end-date", LocalDate(input.endDate));
  m_root.SetAttribute(L"path-to-resource", input.resourcePath);
  m_root.SetAttribute(L"js-path-to-resource", jsPath);
  m_root.SetAttribute(L"affiliate-id", input.affiliateId);
  m_root.SetAttribute(L"locale", input.locale);

  std::size_t counter = 1;
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const CUsageLogRequest& record = **it;
    if (record.Kind() >= UsageLog_None) continue;
    if (common::text::EqualsNoCase(record.GetUserName(), input.userName)) {
      const std::wstring time = ReportTimeText(record.Time());
      const std::time_t t = static_cast<std::time_t>(record.Time());
      std::tm local{};
      if (localtime_r(&t, &local) == nullptr || local.tm_hour < 6) {
        ++m_lateNight;
      } else if (local.tm_hour < 12) {
        ++m_morning;
      } else if (local.tm_hour < 18) {
        ++m_afternoon;
      } else {
        ++m_evening;
      }
      switch (record.Kind()) {
        case UsageLog_URL: AddUrl(static_cast<const CUsageLogRequestURL&>(record), time); break;
        case UsageLog_Keyword: AddKeyword(static_cast<const CUsageLogRequestKeyword&>(record), time); break;
        case UsageLog_App: {
          const auto& app = static_cast<const CUsageLogRequestApp&>(record);
          const std::wstring file = ProgramFile(app.m_program);
          AddApp(Escaped(app.m_description.empty() ? file : app.m_description + L" (" + file + L")"),
                 app.m_blocked, time);
          break;
        }
        case UsageLog_Protocol: {
          const auto& protocol = static_cast<const CUsageLogRequestProtocol&>(record);
          AddApp(Escaped(protocol.m_name), protocol.m_blocked, time);
          break;
        }
        case UsageLog_IM: AddIM(static_cast<const CUsageLogRequestIM&>(record), time); break;
        case UsageLog_Email: AddEmail(static_cast<const CUsageLogRequestEmail&>(record), time); break;
        case UsageLog_Post: AddPost(static_cast<const CUsageLogRequestPost&>(record), time); break;
        case UsageLog_Media: AddMedia(static_cast<const CUsageLogRequestMedia&>(record), time); break;
        default: break;
      }
    }
    if (m_options.progress) {
      const std::size_t position = counter++;
      if (!m_options.progress(position) && counter % kCancelCheckEvery == 0) return false;
    } else {
      ++counter;
    }
  }
  if (m_options.logSearchTerms) WriteSearchTerms();
  WriteSiteVisits();
  WriteUsageAndTotals();
  return true;
}

void UsageReportBuilder::CountVisit(const std::wstring& site) {
  for (SiteVisitEntry& entry : m_siteVisitList) {
    if (entry.text == site) {
      ++entry.count;
      return;
    }
  }
  m_siteVisitList.emplace_back(site);
}

void UsageReportBuilder::AddUrlDetail(Node entry, const requests::CUrlRecord& url, const std::wstring& category,
                                      bool blocked, const std::wstring& time) {
  const std::wstring address = Escaped(url.raw);
  Node detail = FindChild(entry, L"url-detail", [&](const Node& node) { return TextOf(node) == address; });
  if (detail) {
    AddOne(detail, L"total");
    return;
  }
  detail = Add(entry, L"url-detail", address);
  detail.SetAttribute(L"categories", Reason(category, blocked));
  detail.SetAttribute(L"timestamp", time);
  detail.SetAttribute(L"total", L"1");
}

void UsageReportBuilder::AddUrl(const CUsageLogRequestURL& record, const std::wstring& time) {
  const std::wstring site = SiteText(record.m_url);
  if (common::text::EqualsNoCase(site, kVideoSiteDomain) &&
      (record.m_url.raw.find(L"metadata?") != std::wstring::npos ||
       record.m_url.raw.find(L".xml") != std::wstring::npos ||
       record.m_url.raw.find(L"el=detailpage") != std::wstring::npos)) {
    return;
  }
  const std::wstring blocked = Bool(record.m_blocked);
  Node entry = FindChild(m_urls, L"entry", [&](const Node& node) {
    return TextOf(node) == site && node.Attribute(L"is-blocked").value_or(L"") == blocked;
  });
  if (!entry) {
    entry = Add(m_urls, L"entry", site);
    entry.SetAttribute(L"is-blocked", blocked);
    ++(record.m_blocked ? m_urlsBlocked : m_urlsAllowed);
  }
  CountVisit(site);
  AddUrlDetail(entry, record.m_url, record.m_maskText, record.m_blocked, time);
  if (m_options.logSearchTerms) OfferSearchTerm(record.m_url, false, record.Time(), record.m_maskText);
}

void UsageReportBuilder::AddKeyword(const CUsageLogRequestKeyword& record, const std::wstring& time) {
  const std::wstring site = SiteText(record.m_url);
  CountVisit(site);
  Node entry = FindChild(m_urls, L"entry", [&](const Node& node) { return TextOf(node) == site; });
  if (!entry) {
    entry = Add(m_urls, L"entry", site);
    entry.SetAttribute(L"is-blocked", Bool(record.m_blocked));
    ++(record.m_blocked ? m_urlsBlocked : m_urlsAllowed);
  }
  AddUrlDetail(entry, record.m_url, L"kwd", record.m_blocked, time);
  if (m_options.logSearchTerms) OfferSearchTerm(record.m_url, record.m_blocked, record.Time(), std::wstring());
}

void UsageReportBuilder::OfferSearchTerm(const requests::CUrlRecord& url, bool blocked, std::int64_t time,
                                         const std::wstring& category) {
  settings::VisitedUrl visited{url.raw, url.domain, url.tld, url.isIP};
  const std::wstring term = settings::ExtractSearchTerm(m_options.criteria, visited);
  if (term.empty()) return;
  SiteVisitEntry& entry = m_searchTermList.emplace_back(term);
  entry.page = url;
  entry.time = time;
  entry.flag = blocked;
  entry.extra = category;
}

void UsageReportBuilder::AddApp(const std::wstring& name, bool blocked, const std::wstring& time) {
  Node app = FindChild(m_apps, L"app", [&](const Node& node) { return TextOf(node) == name; });
  if (app) {
    AddOne(app, L"total");
    return;
  }
  app = Add(m_apps, L"app", name);
  app.SetAttribute(L"is-blocked", Bool(blocked));
  app.SetAttribute(L"timestamp", time);
  app.SetAttribute(L"total", L"1");
  ++(blocked ? m_appsBlocked : m_appsAllowed);
}

void UsageReportBuilder::AddIM(const CUsageLogRequestIM& record, const std::wstring& time) {
  std::wstring party = record.m_peer;
  std::transform(party.begin(), party.end(), party.begin(), ::towlower);
  const std::wstring network = IMNetworkName(record.m_network);
  const std::wstring id = Escaped(network + L"," + party + L"," + record.GetUserName());
  Node conversation = FindChild(m_im, L"conversation", [&](const Node& node) {
    return common::text::EqualsNoCase(node.Attribute(L"id").value_or(L""), id);
  });
  if (!conversation) {
    conversation = Add(m_im, L"conversation");
    conversation.SetAttribute(L"id", id);
    conversation.SetAttribute(L"username", party);
    conversation.SetAttribute(L"protocol", network);
    conversation.SetAttribute(L"timestamp", time);
  }
  // Records come newest first: each goes before the others, so the
  // conversation reads oldest first.
  Node detail = m_document->CreateElement(L"detail");
  conversation.InsertBefore(detail, conversation.FirstChild());
  detail.SetAttribute(L"timestamp", time);
  std::wstring message = CDataText(record.m_message);
  for (std::size_t at; (at = message.find(L"</font>")) != std::wstring::npos;) message.erase(at, 7);
  AppendCData(*m_document, detail, message);
  detail.SetAttribute(L"sender", record.m_inbound ? record.m_peer : record.GetUserName());
}

void UsageReportBuilder::AddEmail(const CUsageLogRequestEmail& record, const std::wstring& time) {
  Node entry = FindChild(m_email, L"entry", [&](const Node& node) { return TextOf(node) == record.m_address; });
  if (entry) {
    AddOne(entry, L"total");
    return;
  }
  entry = Add(m_email, L"entry", record.m_address);
  entry.SetAttribute(L"timestamp", time);
  entry.SetAttribute(L"total", L"1");
  entry.SetAttribute(L"is-blocked", Bool(record.m_blocked));
  ++(record.m_blocked ? m_emailBlocked : m_emailAllowed);
}

void UsageReportBuilder::AddPost(const CUsageLogRequestPost& record, const std::wstring& time) {
  const std::wstring site = record.m_url.domain + L"." + record.m_url.tld;
  Node entry = FindChild(m_socialnet, L"entry", [&](const Node& node) { return TextOf(node) == site; });
  if (!entry) {
    entry = Add(m_socialnet, L"entry", site);
    entry.SetAttribute(L"timestamp", time);
  }
  Node detail = Add(entry, L"detail");
  detail.SetAttribute(L"timestamp", time);
  detail.SetAttribute(L"keyword", record.m_keyword);
  std::wstring text = CDataText(record.m_data);
  if (text.size() > kPostTextLimit) text.resize(kPostTextLimit);
  AppendCData(*m_document, detail, text);
}

void UsageReportBuilder::AddMedia(const CUsageLogRequestMedia& record, const std::wstring& time) {
  std::wstring site = SiteText(record.m_url);
  if (!record.m_url.IsIPAddress()) {
    if (site.find(kMusicStoreDomain) != std::wstring::npos) {
      site = L"iTunes";
    } else if (site.find(kWindowsMediaDomain) != std::wstring::npos) {
      site = L"Windows Media Player";
    }
  }
  const std::wstring url = Escaped(record.m_url.raw);
  requests::CMediaInfo media = record.m_media;
  media.UnescapeFromLog();
  if (media.m_Kind == requests::CMediaInfo::Video) {
    std::wstring title = media.m_Text4;
    settings::CleanVideoTitle(title, kVideoTitleLimit, true);
    if (FindChild(m_videos, L"video", [&](const Node& node) { return TextOf(node) == title; })) return;
    Node video = Add(m_videos, L"video", title);
    video.SetAttribute(L"is-blocked", Bool(record.m_blocked));
    video.SetAttribute(L"rating", Reason(record.m_maskText, record.m_blocked));
    video.SetAttribute(L"site", site);
    video.SetAttribute(L"timestamp", time);
    if (!media.m_Text6.empty()) video.SetAttribute(L"thumbnail", Escaped(media.m_Text6));
    video.SetAttribute(L"url", url);
    if (!media.m_Text5.empty()) {
      std::wstring description = media.m_Text5;
      settings::CleanVideoTitle(description, kVideoDescriptionLimit, false);
      Add(video, L"description", description);
    }
    ++(record.m_blocked ? m_videosBlocked : m_videosAllowed);
  } else if (media.m_Kind == requests::CMediaInfo::Music) {
    if (FindChild(m_music, L"song", [&](const Node& node) {
          return node.Attribute(L"album").value_or(L"") == media.m_Text2;
        })) {
      return;
    }
    Node song = Add(m_music, L"song");
    song.SetAttribute(L"album", media.m_Text2);
    song.SetAttribute(L"artist", media.m_Text1);
    song.SetAttribute(L"site", site);
    song.SetAttribute(L"timestamp", time);
    if (!media.m_Text3.empty()) song.SetAttribute(L"preview-url", media.m_Text3);
    ++m_songs;
  }
}

void UsageReportBuilder::WriteSearchTerms() {
  std::vector<settings::SearchVisit> visits;
  for (const SiteVisitEntry& entry : m_searchTermList) {
    visits.push_back({entry.text, SiteName(entry.page), entry.time, entry.flag ? 1u : 0u});
  }
  settings::CleanSearchTermList(visits, true, true, true);
  // Back to entries, keeping each one's page and category text.
  std::vector<SiteVisitEntry> cleaned;
  for (const settings::SearchVisit& visit : visits) {
    SiteVisitEntry& entry = cleaned.emplace_back(visit.text);
    entry.time = visit.time;
    entry.flag = visit.flags != 0;
    for (const SiteVisitEntry& original : m_searchTermList) {
      if (original.time == visit.time && SiteName(original.page) == visit.key) {
        entry.page = original.page;
        entry.extra = original.extra;
        break;
      }
    }
  }

  Node top = m_document->CreateElement(L"top_searches");
  m_searchTerms.InsertBefore(top, m_searchTerms.FirstChild());
  std::vector<const SiteVisitEntry*> chosen;
  for (const SiteVisitEntry& entry : cleaned) {
    if (entry.flag) chosen.push_back(&entry);
  }
  if (chosen.size() > kMaxTopSearches) {
    chosen.resize(kMaxTopSearches);
  } else {
    std::vector<std::size_t> order(cleaned.size());
    std::iota(order.begin(), order.end(), 0);
    std::minstd_rand random(m_options.seed);
    for (std::size_t i = 0; i + 1 < order.size(); ++i) {
      std::swap(order[i], order[i + random() % (order.size() - i)]);
    }
    for (std::size_t index : order) {
      if (chosen.size() >= kMaxTopSearches) break;
      const SiteVisitEntry& entry = cleaned[index];
      if (std::none_of(chosen.begin(), chosen.end(), [&](const SiteVisitEntry* other) {
            return common::text::EqualsNoCase(other->text, entry.text);
          })) {
        chosen.push_back(&entry);
      }
    }
  }
  for (const SiteVisitEntry* entry : chosen) {
    Add(top, L"search_term", entry->text).SetAttribute(L"is-blocked", Bool(entry->flag));
  }
  for (const SiteVisitEntry& entry : cleaned) {
    ++(entry.flag ? m_searchBlocked : m_searchAllowed);
    Node term = Add(m_searchTerms, L"search_term", entry.text);
    term.SetAttribute(L"is-blocked", Bool(entry.flag));
    const std::wstring host = entry.page.isIP ? entry.page.ip : SiteName(entry.page);
    std::wstring site;
    if (entry.page.IsIPAddress()) {
      site = entry.page.ip;
    } else if (common::text::FindNoCase(entry.page.raw, L"itunes") != std::wstring::npos) {
      site = L"iTunes";
    } else if (host.find(kWindowsMediaDomain) != std::wstring::npos) {
      site = L"Windows Media Player";
    } else {
      site = Escaped(SiteName(entry.page));
    }
    term.SetAttribute(L"site", site);
    term.SetAttribute(L"timestamp", ReportTimeText(entry.time));
    term.SetAttribute(L"categories", Reason(entry.extra, entry.flag));
  }
}

void UsageReportBuilder::WriteSiteVisits() {
  std::vector<SiteVisitEntry> sites;
  for (const SiteVisitEntry& entry : m_siteVisitList) {
    if (entry.text.empty() || entry.text[0] == L'.' ||
        std::find(m_excludedSites.begin(), m_excludedSites.end(), entry.text) != m_excludedSites.end()) {
      continue;
    }
    sites.push_back(entry);
  }
  std::stable_sort(sites.begin(), sites.end(), SiteVisitEntry::ByCountDescending);
  std::size_t written = 0;
  for (const SiteVisitEntry& entry : sites) {
    if (entry.text[0] >= L'0' && entry.text[0] <= L'9') continue;
    Add(m_siteVisits, L"site", entry.text).SetAttribute(L"count", std::to_wstring(entry.count));
    if (++written >= kMaxActivitySites) break;
  }
}

void UsageReportBuilder::WriteUsageAndTotals() {
  const std::uint32_t sum = m_morning + m_afternoon + m_evening + m_lateNight;
  const auto share = [sum](std::uint32_t bucket) {
    if (sum == 0) return std::wstring(L"0");
    return std::to_wstring(static_cast<int>(std::ceil(static_cast<float>(bucket) / static_cast<float>(sum) * 34.0f)));
  };
  m_usage.SetAttribute(L"morning", share(m_morning));
  m_usage.SetAttribute(L"afternoon", share(m_afternoon));
  m_usage.SetAttribute(L"evening", share(m_evening));
  m_usage.SetAttribute(L"latenight", share(m_lateNight));
  const auto totals = [](Node node, std::uint32_t blocked, std::uint32_t allowed) {
    node.SetAttribute(L"total-blocked", std::to_wstring(blocked));
    node.SetAttribute(L"total-allowed", std::to_wstring(allowed));
  };
  totals(m_urls, m_urlsBlocked, m_urlsAllowed);
  totals(m_apps, m_appsBlocked, m_appsAllowed);
  // Instant messages carry no blocked flag: both stay 0.
  totals(m_im, m_imBlocked, m_imAllowed);
  totals(m_email, m_emailBlocked, m_emailAllowed);
  totals(m_videos, m_videosBlocked, m_videosAllowed);
  m_music.SetAttribute(L"total", std::to_wstring(m_songs));
  totals(m_searchTerms, m_searchBlocked, m_searchAllowed);
}

}  // namespace client::usagelog

#include "client/usagelog/activity_report.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <initializer_list>
#include <numeric>
#include <random>

#include "client/settings/video_filter_settings.h"
#include "client/usagelog/log_reason_text.h"
#include "common/text/compare.h"
#include "common/xml/xml_escape.h"
#include "platform/resources/resource_module.h"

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

// Text as the member saw it, fit for the document: controls XML cannot hold
// become blanks. The document escapes markup once, when it is written.
std::wstring Text(const std::wstring& text) { return common::xml::XmlEscape(text, false); }
std::wstring Bool(bool value) { return value ? L"true" : L"false"; }

// Keys of the entries found again: texts joined by a unit no text holds.
std::wstring Key(std::initializer_list<std::wstring_view> parts) {
  std::size_t size = 0;
  for (const std::wstring_view part : parts) size += part.size() + 1;
  std::wstring key;
  key.reserve(size);
  for (const std::wstring_view part : parts) key.append(part).push_back(L'\0');
  return key;
}

std::wstring SiteText(const CUrlRecord& url) { return SiteName(url); }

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
  if (m_options.reasonText) return Text(m_options.reasonText(category, blocked));
  // The category names of the current resource module (none for a page
  // without a category); the field as it was logged only without a module.
  if (!platform::resources::CurrentModule()) return Text(category);
  return Text(GetLogReasonText(category, blocked));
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
  m_root.SetAttribute(L"username", Text(input.userName));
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
          AddApp(Text(app.m_description.empty() ? file : app.m_description + L" (" + file + L")"), app.m_blocked,
                 time);
          break;
        }
        case UsageLog_Protocol: {
          const auto& protocol = static_cast<const CUsageLogRequestProtocol&>(record);
          AddApp(Text(protocol.m_name), protocol.m_blocked, time);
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
  WriteCounts();
  WriteUsageAndTotals();
  return true;
}

void UsageReportBuilder::CountVisit(const std::wstring& site) {
  const auto [place, added] = m_siteVisitPlaces.try_emplace(site, m_siteVisitList.size());
  if (added) {
    m_siteVisitList.emplace_back(site);
  } else {
    ++m_siteVisitList[place->second].count;
  }
}

Node UsageReportBuilder::UrlEntry(const std::wstring& site, bool blocked) {
  const auto [found, added] = m_urlEntries.try_emplace(Key({site, Bool(blocked)}), Node());
  if (added) {
    found->second = Add(m_urls, L"entry", site);
    found->second.SetAttribute(L"is-blocked", Bool(blocked));
    ++(blocked ? m_urlsBlocked : m_urlsAllowed);
    m_firstUrlEntry.try_emplace(site, found->second);
  }
  return found->second;
}

void UsageReportBuilder::AddUrlDetail(Node entry, const std::wstring& entryKey, const CUrlRecord& url,
                                      const std::wstring& category, bool blocked, const std::wstring& time) {
  const std::wstring address = Text(url.raw);
  const auto [found, added] = m_counted.try_emplace(Key({L"url-detail", entryKey, address}), Counted{});
  if (!added) {
    ++found->second.total;
    return;
  }
  found->second.node = Add(entry, L"url-detail", address);
  found->second.node.SetAttribute(L"categories", Reason(category, blocked));
  found->second.node.SetAttribute(L"timestamp", time);
  found->second.node.SetAttribute(L"total", L"1");
}

void UsageReportBuilder::AddUrl(const CUsageLogRequestURL& record, const std::wstring& time) {
  const std::wstring site = Text(SiteText(record.m_url));
  if (common::text::EqualsNoCase(site, kVideoSiteDomain) &&
      (record.m_url.raw.find(L"metadata?") != std::wstring::npos ||
       record.m_url.raw.find(L".xml") != std::wstring::npos ||
       record.m_url.raw.find(L"el=detailpage") != std::wstring::npos)) {
    return;
  }
  const Node entry = UrlEntry(site, record.m_blocked);
  CountVisit(site);
  AddUrlDetail(entry, Key({site, Bool(record.m_blocked)}), record.m_url, record.m_maskText, record.m_blocked, time);
  if (m_options.logSearchTerms) OfferSearchTerm(record.m_url, false, record.Time(), record.m_maskText);
}

void UsageReportBuilder::AddKeyword(const CUsageLogRequestKeyword& record, const std::wstring& time) {
  const std::wstring site = Text(SiteText(record.m_url));
  CountVisit(site);
  // Whichever entry of the site came first, blocked or allowed.
  const auto first = m_firstUrlEntry.find(site);
  bool blocked = record.m_blocked;
  Node entry;
  if (first != m_firstUrlEntry.end()) {
    entry = first->second;
    blocked = entry.Attribute(L"is-blocked").value_or(L"") == L"true";
  } else {
    entry = UrlEntry(site, blocked);
  }
  AddUrlDetail(entry, Key({site, Bool(blocked)}), record.m_url, L"kwd", record.m_blocked, time);
  if (m_options.logSearchTerms) OfferSearchTerm(record.m_url, record.m_blocked, record.Time(), std::wstring());
}

void UsageReportBuilder::OfferSearchTerm(const CUrlRecord& url, bool blocked, std::int64_t time,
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
  const auto [found, added] = m_counted.try_emplace(Key({L"app", name}), Counted{});
  if (!added) {
    ++found->second.total;
    return;
  }
  Node app = Add(m_apps, L"app", name);
  app.SetAttribute(L"is-blocked", Bool(blocked));
  app.SetAttribute(L"timestamp", time);
  app.SetAttribute(L"total", L"1");
  found->second.node = app;
  ++(blocked ? m_appsBlocked : m_appsAllowed);
}

void UsageReportBuilder::AddIM(const CUsageLogRequestIM& record, const std::wstring& time) {
  std::wstring party = record.m_peer;
  std::transform(party.begin(), party.end(), party.begin(), ::towlower);
  party = Text(party);
  const std::wstring network = IMNetworkName(record.m_network);
  const std::wstring id = network + L"," + party + L"," + Text(record.GetUserName());
  const auto [found, added] = m_conversations.try_emplace(common::text::ToLowerCopy(id), Node());
  if (added) {
    found->second = Add(m_im, L"conversation");
    found->second.SetAttribute(L"id", id);
    found->second.SetAttribute(L"username", party);
    found->second.SetAttribute(L"protocol", network);
    found->second.SetAttribute(L"timestamp", time);
  }
  Node conversation = found->second;
  // Records come newest first: each goes before the others, so the
  // conversation reads oldest first.
  Node detail = m_document->CreateElement(L"detail");
  conversation.InsertBefore(detail, conversation.FirstChild());
  detail.SetAttribute(L"timestamp", time);
  std::wstring message = Text(record.m_message);
  for (std::size_t at; (at = message.find(L"</font>")) != std::wstring::npos;) message.erase(at, 7);
  AppendCData(*m_document, detail, message);
  detail.SetAttribute(L"sender", Text(record.m_inbound ? record.m_peer : record.GetUserName()));
}

void UsageReportBuilder::AddEmail(const CUsageLogRequestEmail& record, const std::wstring& time) {
  const std::wstring address = Text(record.m_address);
  const auto [found, added] = m_counted.try_emplace(Key({L"email", address}), Counted{});
  if (!added) {
    ++found->second.total;
    return;
  }
  Node entry = Add(m_email, L"entry", address);
  entry.SetAttribute(L"timestamp", time);
  entry.SetAttribute(L"total", L"1");
  entry.SetAttribute(L"is-blocked", Bool(record.m_blocked));
  found->second.node = entry;
  ++(record.m_blocked ? m_emailBlocked : m_emailAllowed);
}

void UsageReportBuilder::AddPost(const CUsageLogRequestPost& record, const std::wstring& time) {
  const std::wstring site = Text(record.m_url.domain + L"." + record.m_url.tld);
  const auto [found, added] = m_socialEntries.try_emplace(site, Node());
  if (added) {
    found->second = Add(m_socialnet, L"entry", site);
    found->second.SetAttribute(L"timestamp", time);
  }
  Node detail = Add(found->second, L"detail");
  detail.SetAttribute(L"timestamp", time);
  detail.SetAttribute(L"keyword", Text(record.m_keyword));
  std::wstring text = Text(record.m_data);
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
  site = Text(site);
  const std::wstring url = Text(record.m_url.raw);
  CMediaInfo media = record.m_media;
  media.UnescapeFromLog();
  if (media.m_Kind == CMediaInfo::Video) {
    std::wstring title = media.m_Text4;
    settings::CleanVideoTitle(title, kVideoTitleLimit, true);
    title = Text(title);
    if (!m_videoTitles.insert(title).second) return;
    Node video = Add(m_videos, L"video", title);
    video.SetAttribute(L"is-blocked", Bool(record.m_blocked));
    video.SetAttribute(L"rating", Reason(record.m_maskText, record.m_blocked));
    video.SetAttribute(L"site", site);
    video.SetAttribute(L"timestamp", time);
    if (!media.m_Text6.empty()) video.SetAttribute(L"thumbnail", Text(media.m_Text6));
    video.SetAttribute(L"url", url);
    if (!media.m_Text5.empty()) {
      std::wstring description = media.m_Text5;
      settings::CleanVideoTitle(description, kVideoDescriptionLimit, false);
      Add(video, L"description", Text(description));
    }
    ++(record.m_blocked ? m_videosBlocked : m_videosAllowed);
  } else if (media.m_Kind == CMediaInfo::Music) {
    const std::wstring album = Text(media.m_Text2);
    if (!m_albums.insert(album).second) return;
    Node song = Add(m_music, L"song");
    song.SetAttribute(L"album", album);
    song.SetAttribute(L"artist", Text(media.m_Text1));
    song.SetAttribute(L"site", site);
    song.SetAttribute(L"timestamp", time);
    if (!media.m_Text3.empty()) song.SetAttribute(L"preview-url", Text(media.m_Text3));
    ++m_songs;
  }
}

void UsageReportBuilder::WriteSearchTerms() {
  std::vector<settings::SearchVisit> visits;
  for (const SiteVisitEntry& entry : m_searchTermList) {
    visits.push_back({entry.text, SiteName(entry.page), entry.time, entry.flag ? 1u : 0u});
  }
  settings::CleanSearchTermList(visits, true, true, true);
  // Back to entries, keeping each one's page and category text: those of
  // the first offered entry of the same time and site.
  std::unordered_map<std::wstring, const SiteVisitEntry*> originals;
  for (const SiteVisitEntry& original : m_searchTermList) {
    originals.try_emplace(Key({std::to_wstring(original.time), SiteName(original.page)}), &original);
  }
  std::vector<SiteVisitEntry> cleaned;
  for (const settings::SearchVisit& visit : visits) {
    SiteVisitEntry& entry = cleaned.emplace_back(Text(visit.text));
    entry.time = visit.time;
    entry.flag = visit.flags != 0;
    if (const auto original = originals.find(Key({std::to_wstring(visit.time), visit.key}));
        original != originals.end()) {
      entry.page = original->second->page;
      entry.extra = original->second->extra;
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
      site = Text(SiteName(entry.page));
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

void UsageReportBuilder::WriteCounts() {
  for (auto& [key, counted] : m_counted) {
    if (counted.total > 1) counted.node.SetAttribute(L"total", std::to_wstring(counted.total));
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

#include "client/usagelog/summary_report_document.h"

#include <algorithm>
#include <ctime>
#include <numeric>
#include <random>

#include "client/server/product_settings.h"
#include "client/server/registry_access.h"
#include "client/settings/search_terms.h"
#include "common/text/compare.h"

namespace client::usagelog {
namespace {

using platform::xml::Document;
using platform::xml::Node;

Node AddElement(Document& document, Node parent, const wchar_t* name, const std::wstring& text = std::wstring()) {
  Node element = document.CreateElement(name);
  if (!text.empty()) element.AppendChild(document.CreateText(text));
  parent.AppendChild(element);
  return element;
}

std::wstring PrintableOnly(const std::wstring& text) {
  std::wstring out;
  for (wchar_t c : text) {
    if (c >= 0x20 && c <= 0x7E) out += c;
  }
  return out;
}

void WriteVisitedSites(Document& document, Node parent, std::vector<SiteVisitEntry> sites) {
  std::stable_sort(sites.begin(), sites.end(), SiteVisitEntry::ByCountDescending);
  std::size_t written = 0;
  for (const SiteVisitEntry& site : sites) {
    if (site.text.empty() || (site.text[0] >= L'0' && site.text[0] <= L'9') || site.text[0] == L'.') continue;
    Node element = AddElement(document, parent, L"site", site.text);
    element.SetAttribute(L"count", std::to_wstring(site.count));
    if (++written >= kMaxSummarySites) break;
  }
}

// The searches to write: every blocked one first (at most 25), then others
// drawn at random until 25, each text once.
std::vector<const SiteVisitEntry*> ChooseSearches(const std::vector<SiteVisitEntry>& terms, std::uint32_t seed) {
  std::vector<const SiteVisitEntry*> chosen;
  for (const SiteVisitEntry& term : terms) {
    if (!term.flag) continue;
    chosen.push_back(&term);
    if (chosen.size() > kMaxSummarySearches) {
      chosen.resize(kMaxSummarySearches);
      return chosen;
    }
  }
  std::vector<std::size_t> order(terms.size());
  std::iota(order.begin(), order.end(), 0);
  std::minstd_rand random(seed);
  for (std::size_t i = 0; i + 1 < order.size(); ++i) {
    std::swap(order[i], order[i + random() % (order.size() - i)]);
  }
  for (std::size_t index : order) {
    if (chosen.size() >= kMaxSummarySearches) break;
    const SiteVisitEntry& term = terms[index];
    const bool known = std::any_of(chosen.begin(), chosen.end(), [&](const SiteVisitEntry* other) {
      return common::text::EqualsNoCase(other->text, term.text);
    });
    if (!known) chosen.push_back(&term);
  }
  return chosen;
}

// Sorts by time and drops repeats and texts that are no searches.
void CleanSearchTerms(std::vector<SiteVisitEntry>& terms) {
  std::vector<settings::SearchVisit> visits;
  for (const SiteVisitEntry& term : terms) {
    visits.push_back({term.text, SiteName(term.page), term.time, term.flag ? 1u : 0u});
  }
  settings::CleanSearchTermList(visits, true, true, false);
  std::vector<SiteVisitEntry> cleaned;
  for (const settings::SearchVisit& visit : visits) {
    SiteVisitEntry& entry = cleaned.emplace_back(visit.text);
    entry.time = visit.time;
    entry.flag = visit.flags != 0;
  }
  terms = std::move(cleaned);
}

}  // namespace

std::wstring ShortReportDate(std::int64_t time) {
  const std::time_t t = static_cast<std::time_t>(time);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return std::wstring();
  wchar_t text[32];
  return std::wcsftime(text, 32, L"%m/%d/%y", &local) ? std::wstring(text) : std::wstring();
}

SummaryReportHeader SummaryHeaderFromSettings(std::int32_t frequency, std::int64_t begin, std::int64_t end) {
  SummaryReportHeader header;
  header.frequency = frequency;
  header.begin = begin;
  header.end = end;
  header.machine = server::ReadRegString(HKEY_LOCAL_MACHINE, server::kSettingsKey, L"LocalName", std::wstring());
  if (header.machine.empty()) header.machine = server::GetMachineName();
  header.language = server::GetLocale(nullptr);
  header.affiliateId = server::GetAffID();
  if (server::HasBrand()) header.brand = server::GetBrand();
  return header;
}

Node BuildReportXml(Document& document, const SummaryReportHeader& header, std::vector<UserActivity>& users,
                    std::uint32_t seed) {
  Node root = document.CreateElement(L"summary_log");
  if (!root || !document.AsNode().AppendChild(root)) return Node();
  switch (header.frequency) {
    case kReportDaily:
      root.SetAttribute(L"type", L"Daily");
      root.SetAttribute(L"date", ShortReportDate(header.end));
      break;
    case kReportWeekly:
      root.SetAttribute(L"type", L"Weekly");
      root.SetAttribute(L"date", ShortReportDate(header.begin) + L" - " + ShortReportDate(header.end));
      break;
    default:
      root.SetAttribute(L"type", L"");
      root.SetAttribute(L"date", L"");
  }
  root.SetAttribute(L"machine", header.machine);
  root.SetAttribute(L"language", header.language);
  root.SetAttribute(L"affiliate-id", std::to_wstring(header.affiliateId));
  if (header.brand) root.SetAttribute(L"brand", *header.brand);

  for (UserActivity& user : users) {
    Node userElement = AddElement(document, root, L"user");
    userElement.SetAttribute(L"name", user.userName);
    Node activity = AddElement(document, userElement, L"activity");
    Node times = AddElement(document, activity, L"times");
    times.SetAttribute(L"morning", std::to_wstring(user.morning));
    times.SetAttribute(L"afternoon", std::to_wstring(user.afternoon));
    times.SetAttribute(L"evening", std::to_wstring(user.evening));
    times.SetAttribute(L"latenight", std::to_wstring(user.lateNight));
    WriteVisitedSites(document, AddElement(document, activity, L"site_visits"), user.visitedSites);
    Node searches = AddElement(document, activity, L"search_terms");
    CleanSearchTerms(user.searchTerms);
    for (const SiteVisitEntry* term : ChooseSearches(user.searchTerms, seed)) {
      Node element = AddElement(document, searches, L"search_term", term->text);
      element.SetAttribute(L"is_banned", term->flag ? L"true" : L"false");
    }
    Node blocked = AddElement(document, userElement, L"blocked");
    Node blockedSites = AddElement(document, blocked, L"site_visits");
    for (const SiteVisitEntry& site : user.blockedSites) AddElement(document, blockedSites, L"site", site.text);
    Node apps = AddElement(document, blocked, L"apps");
    for (const SiteVisitEntry& app : user.blockedPrograms) AddElement(document, apps, L"app", app.text);
    Node posts = AddElement(document, userElement, L"posts");
    for (const PostGroup& group : user.posts) {
      Node post = AddElement(document, posts, L"post");
      post.SetAttribute(L"url", group.site);
      for (const auto& [data, keyword] : group.pairs) {
        Node entry = AddElement(document, post, L"entry");
        AddElement(document, entry, L"data", PrintableOnly(data));
        AddElement(document, entry, L"keyword", PrintableOnly(keyword));
      }
    }
  }
  return root;
}

}  // namespace client::usagelog

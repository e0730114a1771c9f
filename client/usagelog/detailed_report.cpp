#include "client/usagelog/detailed_report.h"

#include <algorithm>
#include <cwctype>
#include <map>

#include "client/settings/video_filter_settings.h"
#include "client/usagelog/summary_activity.h"
#include "common/text/compare.h"
#include "common/xml/xml_escape.h"

namespace client::usagelog {
namespace {

using platform::xml::Document;
using platform::xml::Node;
using platform::xml::NodeType;

constexpr std::size_t kDetailVideoTitleLimit = 80;

std::wstring DetailText(const std::wstring& text) { return common::xml::XmlEscape(text, false); }

std::wstring TextOf(const Node& element) {
  std::wstring text;
  for (Node child = element.FirstChild(); child; child = child.NextSibling()) {
    if (child.Type() == NodeType::kText || child.Type() == NodeType::kCData) text += child.Value();
  }
  return text;
}

Node FindByText(const Node& section, const wchar_t* name, const std::wstring& text) {
  for (Node child = section.FirstChild(); child; child = child.NextSibling()) {
    if (child.Type() == NodeType::kElement && child.Name() == name && TextOf(child) == text) return child;
  }
  return Node();
}

void AddOne(Node element) {
  const std::wstring value = element.Attribute(L"total").value_or(L"0");
  element.SetAttribute(L"total", std::to_wstring(std::wcstoul(value.c_str(), nullptr, 10) + 1));
}

void AppendDetailCData(Document& document, Node parent, const std::wstring& text) {
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(L"]]>", start)) != std::wstring::npos; start = at + 2) {
    parent.AppendChild(document.CreateCData(text.substr(start, at + 2 - start)));
  }
  parent.AppendChild(document.CreateCData(text.substr(start)));
}

class Builder {
 public:
  Builder(Document& document, const DetailedReportOptions& options) : m_document(document), m_options(options) {}

  Node Build(const std::vector<const CUsageLogRequest*>& records, const ActivityReportInput& input) {
    // The report leaves as UTF-16 text, and says so.
    m_document.DeclareEncoding("UTF-16");
    Node root = m_document.CreateElement(L"root");
    if (!m_document.AsNode().AppendChild(root)) return Node();
    std::wstring jsPath;
    for (wchar_t c : input.resourcePath) jsPath += c == L'\\' ? std::wstring(L"\\\\") : std::wstring(1, c);
    root.SetAttribute(L"user", input.userName);
    root.SetAttribute(L"begin-date", ReportTimeText(input.beginDate).substr(0, 10));
    root.SetAttribute(L"end-date", ReportTimeText(input.endDate).substr(0, 10));
    root.SetAttribute(L"path-to-resource", input.resourcePath);
    root.SetAttribute(L"js-path-to-resource", jsPath);
    root.SetAttribute(L"affiliate-id", input.affiliateId);
    root.SetAttribute(L"locale", input.locale);
    for (const wchar_t* name : kDetailedSections) {
      Node section = m_document.CreateElement(name);
      root.AppendChild(section);
      m_sections[name] = section;
    }
    for (const CUsageLogRequest* record : records) Place(*record);
    if (m_options.logSearchTerms) WriteSearchTerms();
    for (const wchar_t* name : kDetailedSections) m_sections[name].SetAttribute(L"total", std::to_wstring(m_totals[name]));
    return root;
  }

 private:
  Node Section(const std::wstring& name) { return m_sections[name]; }

  // `counted`: the entry carries a "total" of its records.
  Node Entry(const std::wstring& section, const std::wstring& key, const std::wstring& time, bool counted = true) {
    ++m_totals[section];
    Node entry = FindByText(Section(section), L"entry", key);
    if (entry) {
      if (counted) AddOne(entry);
      return entry;
    }
    entry = m_document.CreateElement(L"entry");
    entry.AppendChild(m_document.CreateText(key));
    Section(section).AppendChild(entry);
    entry.SetAttribute(L"timestamp", time);
    if (counted) entry.SetAttribute(L"total", L"1");
    return entry;
  }

  std::wstring Reason(const std::wstring& category, bool blocked) const {
    return m_options.reasonText ? m_options.reasonText(category, blocked) : category;
  }

  void Url(const CUrlRecord& url, bool blocked, const std::wstring& category, const std::wstring& time,
           std::int64_t when) {
    Node entry = Entry(blocked ? L"banned-url" : L"logged-url", DetailText(SiteName(url)), time);
    const std::wstring address = DetailText(url.raw);
    if (Node detail = FindByText(entry, L"url-detail", address)) {
      AddOne(detail);
    } else {
      detail = m_document.CreateElement(L"url-detail");
      detail.AppendChild(m_document.CreateText(address));
      entry.AppendChild(detail);
      detail.SetAttribute(L"categories", Reason(category, blocked));
      detail.SetAttribute(L"timestamp", time);
      detail.SetAttribute(L"total", L"1");
    }
    if (!m_options.logSearchTerms) return;
    settings::VisitedUrl visited{url.raw, url.domain, url.tld, url.isIP};
    const std::wstring term = settings::ExtractSearchTerm(m_options.criteria, visited);
    if (!term.empty()) m_terms.push_back({term, SiteName(url), when, blocked ? 1u : 0u});
    if (!term.empty()) m_termHosts.push_back(url);
  }

  void Place(const CUsageLogRequest& record) {
    const std::wstring time = ReportTimeText(record.Time());
    switch (record.Kind()) {
      case UsageLog_URL: {
        const auto& url = static_cast<const CUsageLogRequestURL&>(record);
        Url(url.m_url, url.m_blocked, url.m_maskText, time, record.Time());
        break;
      }
      case UsageLog_Keyword: {
        const auto& keyword = static_cast<const CUsageLogRequestKeyword&>(record);
        Url(keyword.m_url, keyword.m_blocked, L"kwd", time, record.Time());
        break;
      }
      case UsageLog_App: {
        const auto& app = static_cast<const CUsageLogRequestApp&>(record);
        const std::size_t comma = app.m_program.find(L',');
        const std::wstring file = comma == std::wstring::npos ? app.m_program : app.m_program.substr(comma + 1);
        Entry(app.m_blocked ? L"banned-app" : L"logged-app",
              DetailText(app.m_description.empty() ? file : app.m_description + L" (" + file + L")"), time);
        break;
      }
      case UsageLog_Protocol:
        Entry(L"banned-app", DetailText(static_cast<const CUsageLogRequestProtocol&>(record).m_name), time);
        break;
      case UsageLog_IM: {
        const auto& im = static_cast<const CUsageLogRequestIM&>(record);
        std::wstring peer = im.m_peer;
        std::transform(peer.begin(), peer.end(), peer.begin(), ::towlower);
        const std::wstring network = IMNetworkName(im.m_network);
        const std::wstring id = DetailText(network + L"," + peer + L"," + record.GetUserName());
        ++m_totals[L"logged-im"];
        Node entry;
        for (Node child = Section(L"logged-im").FirstChild(); child; child = child.NextSibling()) {
          if (child.Attribute(L"id").value_or(L"") == id) entry = child;
        }
        if (!entry) {
          entry = m_document.CreateElement(L"entry");
          Section(L"logged-im").AppendChild(entry);
          entry.SetAttribute(L"timestamp", time);
          entry.SetAttribute(L"id", id);
          entry.SetAttribute(L"protocol", network);
          entry.SetAttribute(L"user", record.GetUserName());
        }
        Node detail = m_document.CreateElement(L"im-detail");
        entry.InsertBefore(detail, entry.FirstChild());
        detail.SetAttribute(L"timestamp", time);
        detail.SetAttribute(L"sender", im.m_inbound ? im.m_peer : record.GetUserName());
        AppendDetailCData(m_document, detail, DetailText(im.m_message));
        break;
      }
      case UsageLog_Email: {
        const auto& email = static_cast<const CUsageLogRequestEmail&>(record);
        Entry(email.m_blocked ? L"banned-email" : L"logged-email", DetailText(email.m_address), time);
        break;
      }
      case UsageLog_Post: {
        const auto& post = static_cast<const CUsageLogRequestPost&>(record);
        Node entry = Entry(L"logged-postdata", DetailText(post.m_url.domain + L"." + post.m_url.tld), time, false);
        // Newest first, ahead of the entry's key text, as the messages of a
        // conversation are.
        Node detail = m_document.CreateElement(L"post-detail");
        entry.InsertBefore(detail, entry.FirstChild());
        detail.SetAttribute(L"timestamp", time);
        detail.SetAttribute(L"keyword", DetailText(post.m_keyword));
        AppendDetailCData(m_document, detail, DetailText(post.m_data));
        break;
      }
      case UsageLog_Media: {
        const auto& media = static_cast<const CUsageLogRequestMedia&>(record);
        CMediaInfo info = media.m_media;
        info.UnescapeFromLog();
        std::wstring title = info.m_Text4;
        settings::CleanVideoTitle(title, kDetailVideoTitleLimit, true);
        Node entry = Entry(media.m_blocked ? L"banned-video" : L"logged-video", DetailText(title), time, false);
        entry.SetAttribute(L"domain", DetailText(SiteName(media.m_url)));
        entry.SetAttribute(L"url", DetailText(media.m_url.raw));
        entry.SetAttribute(L"categories", Reason(media.m_maskText, media.m_blocked));
        break;
      }
      default:
        break;
    }
  }

  void WriteSearchTerms() {
    settings::CleanSearchTermList(m_terms, true, true, false);
    for (const settings::SearchVisit& term : m_terms) {
      const std::wstring section = term.flags != 0 ? L"banned-search" : L"logged-search";
      ++m_totals[section];
      Node entry = m_document.CreateElement(L"entry");
      entry.AppendChild(m_document.CreateText(DetailText(term.text)));
      Section(section).AppendChild(entry);
      std::wstring site = term.key;
      for (const CUrlRecord& url : m_termHosts) {
        if (SiteName(url) != term.key) continue;
        if (common::text::FindNoCase(url.raw, L"itunes") != std::wstring::npos) site = L"iTunes";
        if (url.raw.find(kWindowsMediaDomain) != std::wstring::npos) site = L"Windows Media Player";
        break;
      }
      entry.SetAttribute(L"url", DetailText(site));
      entry.SetAttribute(L"timestamp", ReportTimeText(term.time));
    }
  }

  Document& m_document;
  const DetailedReportOptions& m_options;
  std::map<std::wstring, Node> m_sections;
  std::map<std::wstring, std::uint32_t> m_totals;
  std::vector<settings::SearchVisit> m_terms;
  std::vector<CUrlRecord> m_termHosts;
};

}  // namespace

Node BuildDetailedReport(Document& document, const std::vector<const CUsageLogRequest*>& records,
                         const ActivityReportInput& input, const DetailedReportOptions& options) {
  return Builder(document, options).Build(records, input);
}

}  // namespace client::usagelog

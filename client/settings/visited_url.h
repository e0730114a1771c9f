// What the profile's URL rules need of a visited URL, until the full URL
// record is handed in: its text and its registrable domain in two parts.
// It views the texts of the record it is made from (every page the member
// visits is asked about, so nothing is copied), and lives no longer than
// that record.
#pragma once

#include <string>
#include <string_view>

namespace client::settings {

struct VisitedUrl {
  std::wstring_view raw;       // the URL as visited
  std::wstring_view siteWord;  // "google" of "www.google.co.uk"
  std::wstring_view suffix;    // "co.uk"
  bool isAddress = false;      // the host is a bare IPv4 address

  std::wstring Domain() const {
    std::wstring domain;
    domain.reserve(siteWord.size() + 1 + suffix.size());
    domain.append(siteWord).append(1, L'.').append(suffix);
    return domain;
  }
};

}  // namespace client::settings

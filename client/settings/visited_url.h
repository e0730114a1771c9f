// What the profile's URL rules need of a visited URL, until the full URL
// record is handed in: its text and its registrable domain in two parts.
#pragma once

#include <string>

namespace client::settings {

struct VisitedUrl {
  std::wstring raw;       // the URL as visited
  std::wstring siteWord;  // "google" of "www.google.co.uk"
  std::wstring suffix;    // "co.uk"
  bool isAddress = false; // the host is a bare IPv4 address

  std::wstring Domain() const { return siteWord + L"." + suffix; }
};

}  // namespace client::settings

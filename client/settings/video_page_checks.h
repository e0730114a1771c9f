// What the video site's checker found for the pages of one URL question.
// The checker asks the site's feed over the network, so its answers are
// gathered before the session lock is taken and handed to the locked
// decision, which only reads them. A page the decision needs but that was
// not looked up counts as one that could not be looked up: it is blocked.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace client::settings {

struct VideoPageCheck {
  std::wstring url;  // the address text the checker was given
  bool block = true;
  std::wstring title, description, thumbnail;  // empty when the checker gave none
};

class VideoPageChecks {
 public:
  void Add(VideoPageCheck check) { m_checks.push_back(std::move(check)); }
  // The check of exactly this address text; null when it was not looked up.
  const VideoPageCheck* Find(const std::wstring& url) const {
    for (const VideoPageCheck& check : m_checks) {
      if (check.url == url) return &check;
    }
    return nullptr;
  }
  bool Empty() const { return m_checks.empty(); }

 private:
  std::vector<VideoPageCheck> m_checks;
};

}  // namespace client::settings

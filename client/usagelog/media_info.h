// What media a page shows, as the URL decision notes it for the usage log: a
// video or programme, a music album, or nothing. The six texts keep their
// places (artist, album, media-file address, title, description, thumbnail
// address); the decision fills only some of them.
#pragma once

#include <cstdint>
#include <string>

namespace client::usagelog {

class CMediaInfo {
 public:
  enum Kind : std::int32_t { Video = 0, Music = 1, None = 2 };

  std::int32_t m_Kind = None;
  std::wstring m_Text1;  // artist (an album page's third name part)
  std::wstring m_Text2;  // album (an album page's fourth name part)
  std::wstring m_Text3;  // address of the media file
  std::wstring m_Text4;  // title
  std::wstring m_Text5;  // description
  std::wstring m_Text6;  // address of the thumbnail picture

  bool IsMedia() const { return m_Kind != None; }

  // The texts as a log line carries them: each is one blank-free token, and
  // "_" stands for an empty text. Blanks become "%20" in every text but the
  // media file's address; line breaks are dropped from the four display
  // texts.
  void EscapeForLog();
  // The reverse: "_" becomes empty and "%20" a blank, except in the media
  // file's address, which is only ever "_"-mapped.
  void UnescapeFromLog();
};

}  // namespace client::usagelog

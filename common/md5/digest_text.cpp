#include "common/md5/digest_text.h"

#include "common/text/conversions.h"
#include "platform/text/codec.h"

namespace common::md5 {

std::wstring DigestToText(const platform::crypto::Md5Digest& digest) {
  static constexpr wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring text;
  text.reserve(2 * digest.size());
  for (std::uint8_t byte : digest) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  return text;
}

std::string TextDigestBytes(std::wstring_view text) {
  std::string bytes = common::text::WideToNarrowString(text);
  bytes.resize(platform::text::Utf16Length(text), '\0');
  return bytes;
}

std::wstring TextDigest(std::wstring_view text) {
  const std::string bytes = TextDigestBytes(text);
  return DigestToText(platform::crypto::Md5Of(bytes.data(), bytes.size()));
}

}  // namespace common::md5

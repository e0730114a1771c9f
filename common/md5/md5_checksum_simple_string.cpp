#include "common/md5/md5_checksum_simple_string.h"

#include "common/md5/digest_text.h"
#include "platform/crypto/md5.h"

CMD5ChecksumSimpleString::~CMD5ChecksumSimpleString() = default;

std::wstring CMD5ChecksumSimpleString::GetStringMD5(std::wstring_view text) { return common::md5::TextDigest(text); }

std::wstring CMD5ChecksumSimpleString::GetBufferMD5(const void* buffer, std::size_t length) {
  return common::md5::DigestToText(platform::crypto::Md5Of(buffer, length));
}

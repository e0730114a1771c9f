// The two rules the suite's MD5 classes share: how a digest is written as
// text, and which bytes stand for a wide text when a text is digested.
#pragma once

#include <string>
#include <string_view>

#include "platform/crypto/md5.h"

namespace common::md5 {

// The 16 digest bytes in order, two lower-case hexadecimal digits each.
std::wstring DigestToText(const platform::crypto::Md5Digest& digest);

// The bytes a text's digest covers: the text in ANSI (Windows-1252), cut or
// padded with zero bytes to as many bytes as the text has UTF-16 units.
// Stored digests (the administrator's among them) were made this way, so a
// character outside Windows-1252 counts as "?" and a character beyond U+FFFF,
// one "?" for two units, brings a zero byte after the converted text.
std::string TextDigestBytes(std::wstring_view text);

// DigestToText of the MD5 of TextDigestBytes(text).
std::wstring TextDigest(std::wstring_view text);

}  // namespace common::md5

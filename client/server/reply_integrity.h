// The proof that a web-service reply was made for the request that asked for
// it: the reply's "|sid|" field carries the MD5 of the request number in
// decimal followed by a word that the client and the service share.
//
// The word is a setting ("ServiceWord" under HKLM
// "Software\Brackwater\Settings", twelve ASCII letters) written at install
// time, never a constant of the program, so that every installation can have
// its own and no copy of the program gives it away.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace client::server {

inline constexpr std::size_t kServiceWordLength = 12;
inline constexpr const wchar_t* kServiceWordValue = L"ServiceWord";

// True for exactly twelve ASCII letters.
bool IsValidServiceWord(std::string_view word);

// 32 lower-case hexadecimal digits: MD5 of the sid in decimal and the word.
std::wstring IntegrityCode(std::int32_t sid, std::string_view word);

// The installed word; empty when it is missing or not a valid word.
std::string InstalledServiceWord();

// The installed word as the check finds it: valid, missing (or empty), or
// not twelve letters.
enum class ServiceWordState { kValid, kMissing, kMalformed };
ServiceWordState InstalledServiceWordState();

// True when the reply's "|sid|" value equals IntegrityCode(sid, word) in full,
// case-sensitively. Always false without a valid word.
bool VerifyResponseIntegrity(std::wstring_view reply, std::int32_t sid, std::string_view word);
// The same with the installed word.
bool VerifyResponseIntegrity(std::wstring_view reply, std::int32_t sid);

}  // namespace client::server

// kssavedlogin: stores a remembered login for a member, as the login
// window's "remember me" does, so that a test can start a client that logs
// in by itself.
//
//   kssavedlogin --seal-for UID USER PASSWORD   (root) prints the login
//                                                sealed with the member's key
//   kssavedlogin --store SEALED                  (the member) stores it as
//                                                the member's remembered login
//
// The member's key is root's and the member's genuine client's alone
// (platform/crypto/member_key.h), so the sealing is root's half and the
// storing, in the member's own registry hive, the member's.
//
// Exit status: 0 when done (a stored value reads back as stored), 1
// otherwise, 2 for a bad command line.
#include <charconv>
#include <cstring>
#include <iostream>
#include <string>

#include "client/settings/credential_store.h"
#include "platform/crypto/member_key.h"
#include "platform/registry/winreg.h"
#include "platform/text/codec.h"

namespace {

constexpr const wchar_t* kProfiles = L"Software\\Brackwater\\UserProfiles2";
constexpr const wchar_t* kProfile = L"Profile2";

int Usage() {
  std::cerr << "usage: kssavedlogin --seal-for UID USER PASSWORD | --store SEALED\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--seal-for") == 0) {
    std::uint32_t uid = 0;
    const std::string_view text(argv[2]);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
    if (ec != std::errc() || end != text.data() + text.size()) return Usage();
    const std::wstring login = platform::text::Utf8ToWide(argv[3]) + client::settings::kLoginSeparator +
                               platform::text::Utf8ToWide(argv[4]);
    const auto sealed = platform::crypto::MemberProtectFor(uid, platform::text::WideToUtf8(login),
                                                           platform::text::WideToUtf8(client::settings::BuildStoreEntropy()));
    if (!sealed) {
      std::cerr << "kssavedlogin: the member's key cannot be made here\n";
      return 1;
    }
    std::cout << client::settings::Base64Encode(*sealed) << "\n";
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--store") == 0) {
    const std::wstring sealed = platform::text::Utf8ToWide(argv[2]);
    const LSTATUS written =
        RegSetKeyValueW(HKEY_CURRENT_USER, kProfiles, kProfile, REG_SZ, sealed.c_str(),
                        static_cast<DWORD>((sealed.size() + 1) * sizeof(wchar_t)));
    wchar_t back[1024] = {};
    DWORD size = sizeof back;
    const bool same = written == ERROR_SUCCESS &&
                      RegGetValueW(HKEY_CURRENT_USER, kProfiles, kProfile, RRF_RT_REG_SZ, nullptr, back, &size) ==
                          ERROR_SUCCESS &&
                      sealed == back;
    if (!same) std::cerr << "kssavedlogin: the login could not be stored\n";
    return same ? 0 : 1;
  }
  return Usage();
}

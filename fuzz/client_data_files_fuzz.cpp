// The client's downloaded data files as its profiles read them. The input
// becomes user.prefs (plain UTF-16LE units) and, scrambled, keywords.dat and
// dictionaries.dat, in a scratch root; a named user's profile and the default
// profile are then built from them and asked every kind of question.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "client/settings/data_folder.h"
#include "client/settings/email_control.h"
#include "client/settings/keyword_settings.h"
#include "client/settings/override_files.h"
#include "client/settings/program_control.h"
#include "platform/filestore/file_store.h"

using namespace client::settings;

namespace {

char g_root[] = "/tmp/ks-datafiles-fuzz-XXXXXX";

void RemoveRoot() {
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (::mkdtemp(g_root)) {
    ::setenv("KINSHIELD_ROOT", g_root, 1);
    std::atexit(RemoveRoot);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 16384) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Plain files hold UTF-16LE units; the scrambled ones hold each unit as
  // 255 - c, which the reader undoes, so raw bytes serve both.
  platform::filestore::ReplaceFileAtomically(GetUserPrefsPath(), bytes);
  platform::filestore::ReplaceFileAtomically(GetKeywordsPath(), bytes);
  platform::filestore::ReplaceFileAtomically(GetDictionariesPath(), bytes);
  platform::filestore::ReplaceFileAtomically(GetProtocolsPath(), bytes);
  for (const wchar_t* user : {L"anna", L"*"}) {
    const ProgramControlSettings programs(user, true);
    std::wstring note, name;
    programs.CheckProgram(L"80,game.exe", note);
    programs.CheckProgram(L"nocomma", note);
    programs.CheckProtocol(47, name);
    programs.GetPacketRules();
    programs.GetPacketWatchList();
    const EmailControlSettings email(user, true);
    email.IsOwnAccount(L"anna@mail.example");
    email.IsAllowedCorrespondent(L"Grandma <grandma@family.example>");
    email.GetClientList();
    const KeywordSettings keywords(user, KeywordSwitches{true, true, true, true});
    keywords.JoinBadWords();
    keywords.JoinPrivacyData();
    keywords.IsBadWord(L"poker");
    keywords.MatchText(L"a text with words");
    SitePatternTexts allow;
    ReadUserAllowList(user, allow);
  }
  return 0;
}

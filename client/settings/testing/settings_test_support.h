// Data files written straight into the test root's data folder, so that a
// profile can be read without any download.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "client/settings/data_file_refresh.h"
#include "client/settings/data_folder.h"

namespace client::settings::testing {

inline const wchar_t* const kUserPrefs =
    L"[numusers]\n3\n\n"
    L"[SOALLOWS]\n*,everyone.example\nANNA,anna.example\nben,ben.example\nanna,a.example,with,commas\nnocomma\n\n"
    L"[SODENIES]\n\nanna,never.example\n\n"
    L"[apps]\n*,all.exe,for all\nanna,game.exe,anna's game\nben,game.exe,ben's game\nben,chat.exe,bens chat\n"
    L"cara,chat.exe,caras chat\nanna,chat.exe,annas chat\n\n"
    L"[ports]\nben,6667,irc\n*,25,smtp\n\n"
    L"[protocols]\nanna,47\nben,50\n\n"
    L"[emailaccounts]\nanna,anna@mail.example\n*,shared@mail.example\nben,ben@mail.example\n\n"
    L"[emailallows]\nanna,grandma@family.example,Grandma\nanna,school.example,School\nanna,,empty\n"
    L"ben,*,everyone\n\n";

inline const wchar_t* const kProtocols =
    L"[protocols]\n47,1 2 3,GRE\n47,4 5,GRE\n50,9,ESP\n\n[im-protocols]\n1,7 8\n2,9,extra\n\n";

inline const wchar_t* const kEmailClients = L"[email-clients]\nthunderbird.exe\nmutt\n\n";

inline const wchar_t* const kKeywords =
    L"[privacy-data]\nanna,Secret,3\nben,Other,4\n*,Street 1,5\n\n"
    L"[custom-keywords]\nanna,Poker\n*,casino\nben,dice\n\n";

inline const wchar_t* const kDictionaries =
    L"[sex-keywords]\nSexWord\n\n[profanity-keywords]\nDarn\n\n[youtube-keywords]\nFight Club\n\n";

inline void WriteAllDataFiles() {
  FreeFolderPaths();
  ASSERT_TRUE(WriteDataFileText(GetUserPrefsPath(), kUserPrefs, false));
  ASSERT_TRUE(WriteDataFileText(GetProtocolsPath(), kProtocols, false));
  ASSERT_TRUE(WriteDataFileText(GetEmailControlPath(), kEmailClients, false));
  ASSERT_TRUE(WriteDataFileText(GetKeywordsPath(), kKeywords, true));
  ASSERT_TRUE(WriteDataFileText(GetDictionariesPath(), kDictionaries, true));
}

}  // namespace client::settings::testing

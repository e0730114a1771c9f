// kssavedlogin: stores a remembered login for the calling user, as the
// login window's "remember me" does, so that a test can start a client
// that logs in by itself.
//
//   kssavedlogin USER PASSWORD
//
// Exit status: 0 when the login reads back as stored, 1 otherwise, 2 for a
// bad command line.
#include <iostream>

#include "client/settings/credential_store.h"
#include "platform/text/codec.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: kssavedlogin USER PASSWORD\n";
    return 2;
  }
  const bool saved = client::settings::SaveUserProfile(platform::text::Utf8ToWide(argv[1]),
                                                       platform::text::Utf8ToWide(argv[2]), nullptr);
  if (!saved) std::cerr << "kssavedlogin: the login could not be stored\n";
  return saved ? 0 : 1;
}

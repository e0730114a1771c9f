// CAdminCheck: the parent's password check, carried out by root so that no
// member can forge it or attack it offline.
//
// The login reply gives every member's client the account's administrator
// and the digest of the administrator's lower-cased password. The client
// hands both to the core ("SetAdministrator"), which stores, under HKLM
// "Software\Brackwater\Settings":
//   "LastAdminUser"  the administrator's name
//   "HelpID"         MD5 of the check key followed by the password digest,
//                    32 lower-case hexadecimal digits
// The check key is 32 random hexadecimal digits in a file only root may read
// ("/etc/kinshield/admin-check.key", made on first use). It takes the place
// of the machine id, which every user can read: HelpID keeps its form, and
// a member who reads it has nothing to test guesses against.
//
// "VerifyAdministrator" compares a typed name (case ignored) and password
// (in any letter case) with the stored values. Each failed check makes the
// same source of guesses wait before its next check is made (1 s, doubling
// up to kMaxAdminCheckWait); a check asked for sooner fails without being
// made, so the check is no faster a way to guess than the dialog.
//
// The sources are kept apart so that a member's guesses never hold the
// parent back where the parent types: her genuine client's password checks
// (the parent at the client's own dialog), her genuine client's access-code
// checks (the code a configuration tool she may run passed on), and every
// other program of hers (one source, however many processes she starts)
// each wait on their own, and so does each other user.
//
// "VerifyAccessCode" checks the administrator access code that opens the
// administration window with the parent logged in (common/accesscode): the
// code of the current thousand-second period made from root's secret
// pieces, only while an administrator is stored. It counts as a check of
// the parent like the password: a wrong code makes the caller wait too.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace core::service {

inline constexpr std::chrono::seconds kMaxAdminCheckWait{60};

std::filesystem::path AdminCheckKeyFile();

enum class AdminVerdict {
  Verified,
  Refused,  // wrong name or password, or no administrator stored yet
  TooSoon,  // asked before the caller's wait after a failure ran out
};

// Who asks for a check (AdminCheck's sources, above).
struct AdminCheckCaller {
  std::uint32_t uid = 0;
  // The request comes from the user's genuine client.
  bool genuineClient = false;
};

class CAdminCheck {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Seconds since 1970, for the access code's period.
  using WallClock = std::function<std::uint64_t()>;

  // `clock` null: the steady clock; `wallClock` null: the system clock.
  explicit CAdminCheck(Clock clock = nullptr, WallClock wallClock = nullptr);

  // Stores the administrator of a login reply: `user` as LastAdminUser
  // (left as it is when empty) and HelpID from `passwordDigest` (left as it
  // is when empty). False when the key cannot be had or a write failed.
  bool SetAdministrator(std::wstring_view user, std::wstring_view passwordDigest);

  // Checks `user` and `password` for `caller`.
  AdminVerdict Verify(const AdminCheckCaller& caller, std::wstring_view user, std::wstring_view password);

  // Checks the access code `code` for `caller`.
  AdminVerdict VerifyAccessCode(const AdminCheckCaller& caller, std::wstring_view code);

  // HelpID for `passwordDigest` under this machine's check key; nullopt
  // when the key cannot be read or made.
  static std::optional<std::wstring> HelpIdFor(std::wstring_view passwordDigest);

 private:
  struct Failures {
    int count = 0;
    std::chrono::steady_clock::time_point notBefore{};
  };

  // A source of guesses: the caller's uid and road (0 every program that
  // is not the genuine client; 1 and 2 the genuine client's password and
  // access-code checks).
  using Source = std::pair<std::uint32_t, int>;
  static Source SourceOf(const AdminCheckCaller& caller, bool accessCode);

  // Whether `source` still waits after a failed check (under m_lock).
  bool HeldBack(const Source& source, std::chrono::steady_clock::time_point now);
  // Counts a check's outcome for `source` (under m_lock).
  AdminVerdict Record(const Source& source, std::chrono::steady_clock::time_point now, bool verified);

  Clock m_clock;
  WallClock m_wallClock;
  std::mutex m_lock;  // held for a whole check
  std::map<Source, Failures> m_failures;  // under m_lock
};

}  // namespace core::service

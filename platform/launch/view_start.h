// Starting the client's HTML view program (ksview) for a member: what root
// does when her genuine client asks for a view, in her desktop session.
//
// A view of the client's own pages may be handed what the member must not
// read: the administration console logs the parent in with the stored
// password, and the usage-log viewer shows the parent other members'
// reports. A member may trace, and read the memory of, every dumpable
// process of her own, and WebKit's web and network processes are exec'd
// (so dumpable again) however the view starts. So such a view runs as the
// suite's view account (kViewAccountName), which no member is: nothing of
// hers can trace it or its WebKit processes. It gets nothing of hers but
// her display: the display's name, a copy of her X authority file (read
// with her rights, kept in a file of root's that only the view account's
// group may read), her locale; an empty home of root's and a runtime folder
// of its own, each member's apart (<run>/kinshield/view/<uid>).
//
// A view of an outside page (a hotspot's sign-in page, which her filter
// must see as hers) and the file writer of her client's save commands run
// as the member, exactly as the desktop's opener does (desktop_launch.h):
// her session environment, her own groups, nothing of the suite's.
//
// Either way the view gets one descriptor: `channel`, as its descriptor 3,
// the end of a socket pair whose other end the client holds (no name that
// anyone could reach), and no argument. Not throttled.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/launch/launch_result.h"
#include "platform/launch/session_environment.h"

namespace platform::launch {

// The suite's account that views of the client's own pages run as: a
// system account of its own, in no member's group and no group of the
// suite's (the install makes it).
inline constexpr const char* kViewAccountName = "kinshield-view";

enum class ViewRunsAs {
  kViewAccount,  // the client's own pages
  kMember,       // an outside page, or the file writer
};

// Starts `viewProgram` for the member `uid`, in the session of her process
// `pid` (her client), with `channel` as its descriptor 3. NoDesktop when that
// process's environment cannot be read or it runs as someone else now;
// NoSuchUser when the member or the view account has no account; otherwise
// as SpawnDetachedAsUser (a view as the view account is guarded until it
// has made itself non-dumpable).
LaunchResult StartViewForMember(std::uint32_t uid, std::uint32_t pid, const std::filesystem::path& viewProgram,
                                int channel, ViewRunsAs runsAs);

// The member's view folder: "<run>/kinshield/view/<uid>".
std::filesystem::path ViewFolder(std::uint32_t uid);

// The pieces of a start as the view account.
//
// Where the member's X authority file is: the XAUTHORITY of her desktop
// process's environment block, else ".Xauthority" in her home.
std::string MemberAuthorityPath(std::string_view desktopBlock, const std::string& memberHome);
// The view's environment: of her block only her display's name and her
// locale (DISPLAY, LANG, LANGUAGE, TZ, LC_*), then the view's own home,
// runtime folder and X authority copy in ViewFolder(memberUid), the view
// account's names, a fixed PATH, no session bus and no accessibility
// bridge.
std::vector<std::string> ViewAccountEnvironment(std::string_view desktopBlock, std::uint32_t memberUid,
                                                const AccountInfo& view);
// Lays out ViewFolder(memberUid) for the view account `view`, through
// descriptors and never a link: the folder and "home" root's (0755, empty),
// "runtime" the view account's (0700), "Xauthority" holding `authority`,
// root's and readable by the view account's group alone (0640), replaced
// whole. Root only; false when any step failed.
bool LayOutViewFolder(std::uint32_t memberUid, const AccountInfo& view, const std::string& authority);

}  // namespace platform::launch

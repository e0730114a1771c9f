// Hooks that tests and the demo give the suite's programs: where the web
// service's name really connects, the firewall engine's journal, which users
// it filters, whether it intercepts and how long it waits for a decision.
//
// They come from one file, "<root>/etc/kinshield/test-hooks", never from the
// registry: a machine value can be asked for through the core's request
// pipe, and a hook that a user could set would take that user out of
// filtering or point every member's client at a service of the user's own.
// The file is read only when it is a regular file that root owns and only
// root can change or replace (the same rule as a program root starts, on
// every folder up to "/"); any other file is ignored as if missing.
//
// Lines are "Name=Value" (the value runs to the line's end, UTF-8); blank
// lines and lines starting with '#' are skipped; the first line of a name
// counts. The file is read again at each call, so a test may change it
// between runs; it is small and the callers read it at their start.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform::testhooks {

inline constexpr const char* kFirewallJournal = "FirewallJournal";
inline constexpr const char* kFirewallDecisionWaitMs = "FirewallDecisionWaitMs";
inline constexpr const char* kFirewallInterception = "FirewallInterception";
inline constexpr const char* kFirewallFilteredUids = "FirewallFilteredUids";
inline constexpr const char* kFirewallRelayPort = "FirewallRelayPort";
inline constexpr const char* kServiceConnectTo = "ServiceConnectTo";

// "<root>/etc/kinshield/test-hooks".
std::filesystem::path TestHooksFile();

// Every hook of the file; empty when it is missing or not root's alone.
std::map<std::string, std::string, std::less<>> ReadTestHooks();

// One hook; nullopt when it is not set.
std::optional<std::string> TestHook(std::string_view name);

// Parses the file's text (for the reader and its tests).
std::map<std::string, std::string, std::less<>> ParseTestHooks(std::string_view text);

}  // namespace platform::testhooks

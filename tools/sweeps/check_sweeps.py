#!/usr/bin/env python3
"""Keeps the tree's sweeps from sliding back.

Fails when a file outside the allowed folders gains a bare close() (owning
descriptors go through platform::UniqueFd; only platform/base closes by hand)
or defines its own case-insensitive comparison (the one comparison lives in
platform/text/ascii_case.h, re-exported by common/text/compare.h), or when a
file of the core, common/, platform/ or the socket filter includes one of
the client's (what both need lives in common/ or platform/), or when a
sub-folder of the client includes a file of, or links a library of, one
that comes later in CLIENT_ORDER (each builds only on those before it), or
when a file above platform/ includes an OS header (the system is reached
through platform/; tests, benchmarks, fuzz targets, tools and test doubles
may use it directly, and OS_HEADER_ALLOWED names the files that must and
why; an entry no longer needed fails too, so the list only shrinks), or
when code outside platform/base makes an epoll set or waits in one (every
server runs on the one event loop, platform/base/event_loop.h; tests, benches
and test doubles may). Files that
still have bare closes are listed with their counts in close_baseline.txt;
a count may fall (run with --update to record it) but never rise.
"""
import os
import re
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BASELINE = os.path.join(os.path.dirname(__file__), "close_baseline.txt")
SKIP_DIRS = {"build", ".git", "corpus"}
CLOSE_ALLOWED = ("platform/base/",)
COMPARE_ALLOWED = ("platform/text/ascii_case.h", "common/text/compare.h", "common/text/compare.cpp")

BARE_CLOSE = re.compile(r"(?:^|[^\w.>:])(?:::)?close\(")
# The socket filter's interposed close() is a definition, not a call.
CLOSE_DEFINITION = re.compile(r"\bint\s+close\(\s*int\s+\w+\s*\)\s*\{")
# Layers the client builds on, which never include a file of the client's.
BELOW_CLIENT = ("core/", "common/", "platform/", "sockfilter/")
CLIENT_INCLUDE = re.compile(r'^\s*#\s*include\s*"client/')
# The system's own headers: POSIX and Linux beyond the C and C++ standard
# libraries (<cerrno>, <cstring>, <ctime> and their .h forms are standard).
OS_HEADER = re.compile(
    r"^\s*#\s*include\s*<(?:sys|linux|asm|asm-generic|netinet|arpa|net|netpacket|systemd|security|bits|gnu)/"
    r"|^\s*#\s*include\s*<(?:unistd|fcntl|poll|signal|dirent|pwd|grp|shadow|dlfcn|netdb|ifaddrs|termios|spawn"
    r"|pthread|sched|semaphore|mqueue|syslog|utmp|utmpx|ucontext|execinfo|link|elf|mntent|paths|resolv|ftw|fts"
    r"|glob|wordexp|libgen|err|error|malloc|endian|byteswap|aio|crypt)\.h>")
# Where a file may include them without being named below.
OS_HEADER_FREE_FOLDERS = ("platform/", "tests/", "bench/", "fuzz/", "tools/")
# Files above platform/ that include OS headers, and why each must. A folder
# entry (ending in "/") covers every file under it; a file entry that no
# longer includes one fails the check until it is taken out.
OS_HEADER_ALLOWED = {
    "sockfilter/shim/": "the preloaded interposer: it exists to stand in for the program's own socket calls",
    # The filter's helper program owns the program's sockets, makes the
    # server connections and relays them: an engine of its own, which would
    # move under platform/ as a whole rather than helper by helper.
    "sockfilter/relay/helper_service.cpp": "the filter's helper program: its control channel and connects",
    "sockfilter/relay/program_socket.cpp": "the filter's helper program: the program's socket connected",
    "sockfilter/relay/stream_relay.cpp": "the filter's helper program: the relay of one connection",
    "sockfilter/relay/relay_main.cpp": "the filter's helper program: its start (session, limits, descriptors)",
    "sockfilter/im/aim_monitor.cpp":
        "the messenger's core found among the modules the program loaded (dlopen RTLD_NOLOAD) inside the "
        "preloaded library, which platform/library's signature checks and OpenSSL must not be loaded into",
    "toastbridge/toast_bridge.cpp":
        "the notification bridge, a library of its own: libnotify loaded, the start-menu link written",
    "client/settings/data_file_refresh.cpp":
        "a downloaded data file's kind and size, read without following a link (lstat)",
}
# The client's sub-folders, each built only on those before it: the web
# service's road, the member's rules and session, the usage log, the
# answers to the filters' questions, the windows and the program.
CLIENT_ORDER = ("server", "settings", "usagelog", "requests", "shell")
CLIENT_SUB_INCLUDE = re.compile(r'^\s*#\s*include\s*"client/([^/"]+)/')
CLIENT_LIBRARY_NAME = re.compile(r"\bNAME\s+(ks_client_\w+)")
CLIENT_LIBRARY = re.compile(r"\bks_client_\w+")
# Waiting in epoll is the event loop's; these may wait on their own.
EPOLL_ALLOWED = ("platform/base/event_loop.cpp", "tests/", "bench/")
EPOLL_ALLOWED_PARTS = ("/testing/",)
EPOLL_WAIT = re.compile(r"\bepoll_(?:create1?|wait|pwait2?)\s*\(")
PRIVATE_COMPARE = re.compile(
    r"^\s*(?:template\s*<[^>]*>\s*)?(?:(?:static|inline|constexpr)\s+)*bool\s+"
    r"\w*(?:NoCase|IgnoreCase|IgnoringCase|CaseInsensitive|Iequals|IEquals)\w*\s*\(")


def source_files():
    for top, dirs, files in os.walk(ROOT):
        dirs[:] = [d for d in dirs if d not in SKIP_DIRS and not d.startswith("build")]
        for name in files:
            if name.endswith((".cpp", ".h", ".cc")):
                path = os.path.join(top, name)
                yield os.path.relpath(path, ROOT).replace(os.sep, "/"), path


def code_part(line):
    cut = line.find("//")
    return line if cut < 0 else line[:cut]


def os_header_free(rel):
    if rel.startswith(OS_HEADER_FREE_FOLDERS) or rel.endswith("_test.cpp"):
        return True
    return rel.startswith("testing/") or "/testing/" in rel


def allowed_os_header(rel):
    return any(rel == entry or (entry.endswith("/") and rel.startswith(entry)) for entry in OS_HEADER_ALLOWED)


def client_folder(rel):
    """The client sub-folder a path lies in, or None outside client/."""
    parts = rel.split("/")
    return parts[1] if len(parts) > 2 and parts[0] == "client" else None


def order_breach(folder, other):
    """Why `folder` may not build on `other`, or None when it may."""
    if folder == other:
        return None
    if folder not in CLIENT_ORDER or other not in CLIENT_ORDER:
        return "a client sub-folder outside CLIENT_ORDER: give it its place there"
    if CLIENT_ORDER.index(other) > CLIENT_ORDER.index(folder):
        return (f"client/{folder} builds on client/{other}, which comes later ("
                + " < ".join(CLIENT_ORDER) + "): move what both need down or hand it up through a hook")
    return None


def client_link_breaches():
    """Each CMakeLists.txt of a client sub-folder that links a library of a later one."""
    owners, lists = {}, []
    for top, dirs, files in os.walk(os.path.join(ROOT, "client")):
        dirs[:] = [d for d in dirs if d not in SKIP_DIRS and not d.startswith("build")]
        if "CMakeLists.txt" in files:
            path = os.path.join(top, "CMakeLists.txt")
            rel = os.path.relpath(path, ROOT).replace(os.sep, "/")
            with open(path, encoding="utf-8") as f:
                text = f.read()
            lists.append((rel, text))
            for name in CLIENT_LIBRARY_NAME.findall(text):
                owners[name] = client_folder(rel)
    breaches = []
    for rel, text in lists:
        folder = client_folder(rel)
        if folder is None:
            continue
        for number, line in enumerate(text.splitlines(), 1):
            for name in CLIENT_LIBRARY.findall(line.split("#", 1)[0]):
                why = order_breach(folder, owners.get(name, folder))
                if why:
                    breaches.append(f"{rel}:{number}: {name}\n    {why}")
    return breaches


def scan():
    closes, compares, layers, os_headers, os_allowed, order, loops = {}, [], [], [], set(), [], []
    for rel, path in source_files():
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = f.readlines()
        if not rel.startswith(CLOSE_ALLOWED):
            n = sum(len(BARE_CLOSE.findall(code_part(l))) for l in lines if not CLOSE_DEFINITION.search(l))
            if n:
                closes[rel] = n
        if rel not in COMPARE_ALLOWED:
            for number, line in enumerate(lines, 1):
                if PRIVATE_COMPARE.search(line) and line.rstrip().endswith("{"):
                    compares.append(f"{rel}:{number}: {line.strip()}")
        if not (rel.startswith(EPOLL_ALLOWED) or rel.endswith("_test.cpp") or
                any(part in rel for part in EPOLL_ALLOWED_PARTS)):
            for number, line in enumerate(lines, 1):
                if EPOLL_WAIT.search(code_part(line)):
                    loops.append(f"{rel}:{number}: {line.strip()}")
        if rel.startswith(BELOW_CLIENT):
            for number, line in enumerate(lines, 1):
                if CLIENT_INCLUDE.search(line):
                    layers.append(f"{rel}:{number}: {line.strip()}")
        if not os_header_free(rel):
            for number, line in enumerate(lines, 1):
                if OS_HEADER.search(line):
                    if allowed_os_header(rel):
                        os_allowed.add(rel)
                    else:
                        os_headers.append(f"{rel}:{number}: {line.strip()}")
        folder = client_folder(rel)
        if folder is not None:
            for number, line in enumerate(lines, 1):
                match = CLIENT_SUB_INCLUDE.search(line)
                why = match and order_breach(folder, match.group(1))
                if why:
                    order.append(f"{rel}:{number}: {line.strip()}\n    {why}")
    return closes, compares, layers, os_headers, os_allowed, order + client_link_breaches(), loops


def read_baseline():
    counts = {}
    if os.path.exists(BASELINE):
        with open(BASELINE, encoding="utf-8") as f:
            for line in f:
                line = line.strip()
                if line and not line.startswith("#"):
                    count, rel = line.split(None, 1)
                    counts[rel] = int(count)
    return counts


def main():
    closes, compares, layers, os_headers, os_allowed, order, loops = scan()
    if "--update" in sys.argv:
        with open(BASELINE, "w", encoding="utf-8") as f:
            f.write("# Bare close() calls left per file; may fall, never rise (tools/sweeps/check_sweeps.py).\n")
            for rel in sorted(closes):
                f.write(f"{closes[rel]} {rel}\n")
        print(f"recorded {sum(closes.values())} bare close() calls in {len(closes)} files")
        return 0
    baseline = read_baseline()
    failures = []
    for rel, n in sorted(closes.items()):
        allowed = baseline.get(rel, 0)
        if n > allowed:
            failures.append(f"{rel}: {n} bare close() calls, {allowed} allowed: own the descriptor with platform::UniqueFd")
    for hit in compares:
        failures.append(f"{hit}\n    a private case-insensitive comparison: use common::text / platform::text EqualsNoCase")
    for hit in layers:
        failures.append(f"{hit}\n    a layer below the client includes a client file: move what both need to common/ or platform/")
    for hit in os_headers:
        failures.append(f"{hit}\n    an OS header above platform/: reach the system through a platform/ helper")
    for entry in sorted(OS_HEADER_ALLOWED):
        if not entry.endswith("/") and entry not in os_allowed:
            failures.append(f"{entry}: allowed an OS header it no longer includes: take it out of OS_HEADER_ALLOWED")
    failures.extend(order)
    for hit in loops:
        failures.append(f"{hit}\n    an event loop of its own: register with platform::EventLoop (platform/base/event_loop.h)")
    for failure in failures:
        print(failure)
    print(f"sweeps: {sum(closes.values())} bare close() calls left, {len(os_allowed)} files above platform/ "
          f"allowed OS headers, {len(failures)} new problems")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

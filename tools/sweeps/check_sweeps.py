#!/usr/bin/env python3
"""Keeps the tree's sweeps from sliding back.

Fails when a file outside the allowed folders gains a bare close() (owning
descriptors go through platform::UniqueFd; only platform/base closes by hand)
or defines its own case-insensitive comparison (the one comparison lives in
platform/text/ascii_case.h, re-exported by common/text/compare.h), or when a
file of the core, common/, platform/ or the socket filter includes one of
the client's (what both need lives in common/ or platform/), or when code
outside platform/base makes an epoll set or waits in one (every server runs
on the one event loop, platform/base/event_loop.h; tests, benches and test
doubles may). Files that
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


def scan():
    closes, compares, layers, loops = {}, [], [], []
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
    return closes, compares, layers, loops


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
    closes, compares, layers, loops = scan()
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
    for hit in loops:
        failures.append(f"{hit}\n    an event loop of its own: register with platform::EventLoop (platform/base/event_loop.h)")
    for failure in failures:
        print(failure)
    print(f"sweeps: {sum(closes.values())} bare close() calls left, {len(failures)} new problems")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

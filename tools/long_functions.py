#!/usr/bin/env python3
"""Lists the C++ functions longer than a limit in the given folders.

    tools/long_functions.py [--max 80] [--tests] FOLDER...

A function's length is counted from the first line of its signature to its
closing brace. Production files only (.cpp, .h), unless --tests: files named
*_test.cpp, *_fuzz.cpp, and those below a testing/ folder are left out.
Prints one line per function, longest first ("path:line: N lines: name"),
and exits with 1 when there is any, so that CI can run it as a check.

The reading is a light one, not a compiler's: comments, strings and
character literals are blanked, then a brace opened at namespace or class
level after a parenthesised list counts as a function body (constructors
with initialiser lists included); control statements, lambdas and
initialisers inside a function belong to that function.
"""
import argparse
import os
import re
import sys

CONTROL = {"if", "for", "while", "switch", "catch", "do", "else", "return", "sizeof", "decltype", "alignas"}
SCOPE_HEAD = re.compile(r"\b(namespace|class|struct|union|enum)\b")


def blank(text):
    """Comments, strings and character literals replaced by spaces; newlines kept."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:j]))
            i = j
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = ")" + m.group(1) + '"'
            j = text.find(end, i + m.end())
            j = n if j < 0 else j + len(end)
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:j]))
            i = j
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():  # digit separator
                out.append(" ")
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(" " * (j - i))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def is_function_head(head):
    head = re.sub(r"\s+", " ", head).strip()
    if not head or "(" not in head or SCOPE_HEAD.match(head) or head.startswith("#"):
        return False
    first = re.match(r"[A-Za-z_]\w*", head)
    if first and first.group(0) in CONTROL:
        return False
    # An initialiser ("T x = {...}", "T x{...}") is no body.
    depth = 0
    for ch in head:
        if ch in "(<[":
            depth += 1
        elif ch in ")>]":
            depth -= 1
        elif ch == "=" and depth == 0:
            return "operator" in head
    return head.rstrip().endswith(")") or re.search(r"\)[\w\s:&*<>,()\[\]\->]*$", head) is not None


def functions(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = blank(f.read())
    stack = []  # one entry per open brace: ("scope"|"function"|"other", start line, name)
    results = []
    line = 1
    head_start = 0  # index where the text before the next brace begins
    for i, ch in enumerate(text):
        if ch == "\n":
            line += 1
        elif ch == ";" and (not stack or stack[-1][0] == "scope"):
            head_start = i + 1
        elif ch == "{":
            inside = any(kind == "function" for kind, _, _ in stack)
            head = text[head_start:i]
            kind = "other"
            if not inside:
                if SCOPE_HEAD.search(head) and "(" not in head.split("{")[-1].split(")")[0]:
                    kind = "scope"
                elif is_function_head(head):
                    kind = "function"
                elif re.search(r"\bextern\s*$", head.strip() + " ") or head.strip() == "":
                    kind = "scope"
            stripped = head.lstrip()
            start = line - head[len(head) - len(stripped):].count("\n") if kind == "function" else line
            name = ""
            if kind == "function":
                m = re.search(r"([~\w:]+(?:operator\s*\S+)?)\s*\(", re.sub(r"\s+", " ", stripped))
                name = m.group(1) if m else stripped[:40]
            stack.append((kind, start, name))
            head_start = i + 1
        elif ch == "}":
            if stack:
                kind, start, name = stack.pop()
                if kind == "function":
                    results.append((line - start + 1, start, name))
            head_start = i + 1
    return results


def production(path, tests):
    if tests:
        return True
    base = os.path.basename(path)
    parts = path.replace("\\", "/").split("/")
    return not (base.endswith("_test.cpp") or base.endswith("_fuzz.cpp") or "testing" in parts)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--max", type=int, default=80, help="longest allowed, in lines (80)")
    parser.add_argument("--tests", action="store_true", help="count test files too")
    parser.add_argument("folders", nargs="+")
    args = parser.parse_args()
    found = []
    for folder in args.folders:
        for root, dirs, files in os.walk(folder):
            dirs[:] = sorted(d for d in dirs if not d.startswith(".") and d != "build")
            for name in sorted(files):
                if not name.endswith((".cpp", ".h", ".cc", ".hpp")):
                    continue
                path = os.path.join(root, name)
                if not production(path, args.tests):
                    continue
                for length, start, fname in functions(path):
                    if length > args.max:
                        found.append((length, path, start, fname))
    for length, path, start, fname in sorted(found, key=lambda f: (-f[0], f[1], f[2])):
        print(f"{path}:{start}: {length} lines: {fname}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Sums what a test run cost in CPU time, from the log test_cpu.sh writes.

Prints the total CPU and wall time of the tests, the test programs' shares,
the costliest tests by CPU, and the tests that mostly wait (CPU well under
their wall time), which a run on few cores can overlap by running more
tests than cores.
"""
import argparse
import collections
import os
import re


def test_name(command):
    match = re.search(r"--gtest_filter=(\S+)", command)
    program = os.path.basename(command.split()[0])
    if "--gtest_list_tests" in command:
        return program, "(discovery)"
    return program, match.group(1) if match else program


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("log")
    parser.add_argument("--top", type=int, default=20)
    parser.add_argument("--cores", type=int, default=2)
    args = parser.parse_args()

    runs = []
    with open(args.log) as log:
        for line in log:
            fields = line.split(maxsplit=3)
            if len(fields) < 4:
                continue
            try:
                user, system, wall = float(fields[0]), float(fields[1]), float(fields[2])
            except ValueError:
                continue  # "Command exited with non-zero status ..." and the like
            program, name = test_name(fields[3])
            runs.append((user + system, wall, program, name))

    cpu = sum(r[0] for r in runs)
    wall = sum(r[1] for r in runs)
    print(f"{len(runs)} runs: {cpu / 60:.1f} CPU-minutes, {wall / 60:.1f} minutes of wall time summed;"
          f" at best {cpu / 60 / args.cores:.1f} minutes on {args.cores} cores")
    discovery = [r for r in runs if r[3] == "(discovery)"]
    print(f"  of which test discovery: {sum(r[0] for r in discovery):.0f} CPU-s in {len(discovery)} runs")

    per_program = collections.defaultdict(lambda: [0.0, 0.0, 0])
    for c, w, program, _ in runs:
        per_program[program][0] += c
        per_program[program][1] += w
        per_program[program][2] += 1
    print(f"\nTest programs by CPU (top {args.top}):")
    for program, (c, w, n) in sorted(per_program.items(), key=lambda kv: -kv[1][0])[:args.top]:
        print(f"  {c:8.1f} CPU-s {w:8.1f} wall-s {n:5d} runs  {program}")

    print(f"\nTests by CPU (top {args.top}):")
    tests = [r for r in runs if r[3] != "(discovery)"]
    for c, w, program, name in sorted(tests, key=lambda r: -r[0])[:args.top]:
        print(f"  {c:8.1f} CPU-s {w:8.1f} wall-s  {name}  ({program})")
    floor = sorted(r[0] for r in tests)[len(tests) // 10] if tests else 0
    print(f"\nA test's least cost (the tenth percentile, mostly starting and ending a sanitized"
          f" process): {floor:.2f} CPU-s; {len(tests)} tests pay it, {floor * len(tests) / 60:.1f} CPU-minutes")

    waiting = [r for r in runs if r[1] >= 5 and r[0] < 0.5 * r[1]]
    print(f"\nTests that mostly wait (wall >= 5 s, CPU under half of it): {len(waiting)},"
          f" {sum(r[1] for r in waiting) / 60:.1f} wall-minutes, {sum(r[0] for r in waiting) / 60:.1f} CPU-minutes")
    for c, w, program, name in sorted(waiting, key=lambda r: -r[1])[:args.top]:
        print(f"  {c:8.1f} CPU-s {w:8.1f} wall-s  {name}  ({program})")


if __name__ == "__main__":
    main()

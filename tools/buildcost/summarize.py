#!/usr/bin/env python3
"""Sums what a build cost in CPU time, from the log cpu_launcher.sh writes.

A shared machine's wall time says little about what a build costs; the CPU
time of each compile and link does. Measure a fresh build folder without the
compiler cache:

    cmake -S . -B build/cost -G Ninja ... -DKS_CCACHE=OFF \\
      -DCMAKE_CXX_COMPILER_LAUNCHER=$PWD/tools/buildcost/cpu_launcher.sh \\
      -DCMAKE_C_COMPILER_LAUNCHER=$PWD/tools/buildcost/cpu_launcher.sh \\
      -DCMAKE_CXX_LINKER_LAUNCHER=$PWD/tools/buildcost/cpu_launcher.sh
    KS_CPU_LOG=/tmp/cost.log ninja -C build/cost
    tools/buildcost/summarize.py /tmp/cost.log [--cores 2]

It prints the CPU minutes of test sources, other sources and links, each
top folder's share, the heaviest steps, and the wall time the build would
take on --cores cores if they did nothing else (CPU time over cores; the
longest single step bounds it from below).
"""
import argparse
import collections


def kind_of(output):
    if not output.endswith(".o"):
        return "link"
    return "test source" if "_test.dir/" in output else "source"


def folder_of(output, depth):
    parts = output.split("/CMakeFiles/")[0].split("/")
    return "/".join(parts[:depth]) or "."


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("log")
    parser.add_argument("--cores", type=int, default=2)
    parser.add_argument("--top", type=int, default=15)
    parser.add_argument("--depth", type=int, default=2, help="folder depth of the per-folder sums")
    args = parser.parse_args()

    steps = []
    with open(args.log) as log:
        for line in log:
            fields = line.split()
            if len(fields) < 4 or fields[0].startswith("Command"):
                continue
            try:
                cpu = float(fields[0]) + float(fields[1])
            except ValueError:
                continue
            steps.append((cpu, fields[3]))

    total = sum(cpu for cpu, _ in steps)
    by_kind = collections.Counter()
    count_by_kind = collections.Counter()
    by_folder = collections.Counter()
    for cpu, output in steps:
        by_kind[kind_of(output)] += cpu
        count_by_kind[kind_of(output)] += 1
        by_folder[folder_of(output, args.depth)] += cpu

    print(f"{len(steps)} steps, {total / 60:.1f} CPU-minutes")
    for kind, cpu in by_kind.most_common():
        print(f"  {kind:12} {count_by_kind[kind]:5} steps {cpu / 60:7.1f} min  ({cpu / count_by_kind[kind]:.1f} s each)")
    print("by folder:")
    for folder, cpu in by_folder.most_common(args.top):
        print(f"  {folder:40} {cpu / 60:7.1f} min")
    print("heaviest steps:")
    for cpu, output in sorted(steps, reverse=True)[: args.top]:
        print(f"  {cpu:7.1f} s  {output}")
    longest = max((cpu for cpu, _ in steps), default=0)
    print(f"on {args.cores} cores: at least {max(total / args.cores, longest) / 60:.1f} minutes")


if __name__ == "__main__":
    main()

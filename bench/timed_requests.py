#!/usr/bin/env python3
"""Single GET requests, each on a new connection, at a steady rate, timed.

  timed_requests.py HOST PORT PATH COUNT RATE
  timed_requests.py report REQUESTS TRACE

The first form prints a line per request: its HTTP status (0 when it
failed), the local port of its connection, and the monotonic clock's
nanoseconds (the clock every process of the machine shares, so the times
line up with the relay's own marks) when the connect began, when it
completed, when the answer's first bytes came and when the answer ended.

The second puts those lines beside the relay's marks of the same
connections (its stage trace: KS_STAGE_TRACE) and prints, per stage, the
median, 90th percentile and largest time over the requests, and the stages
of the slowest requests, in milliseconds.
"""
import socket
import sys
import time


def one(host, port, path, timeout):
    start = time.monotonic_ns()
    connected = first = 0
    status = 0
    local = 0
    try:
        with socket.create_connection((host, port), timeout=timeout) as s:
            connected = time.monotonic_ns()
            local = s.getsockname()[1]
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
            head = b""
            while True:
                data = s.recv(65536)
                if not data:
                    break
                if not first:
                    first = time.monotonic_ns()
                head += data if len(head) < 64 else b""
            parts = head.split(b" ", 2)
            if len(parts) > 1 and parts[0].startswith(b"HTTP/") and parts[1].isdigit():
                status = int(parts[1])
    except OSError:
        status = 0
    end = time.monotonic_ns()
    return f"{status} {local} {start} {connected} {first} {end}"


STAGES = [
    # name, what it is
    ("connect", "the connect (the kernel's handshake)"),
    # Below 0 when the program ran again after its connect only once the
    # relay had accepted the connection.
    ("queue", "connected until the relay accepted it (listen queue)"),
    ("owner", "accepted until its owner was known"),
    ("verdict", "owner known until the connection was allowed"),
    ("upstream", "the upstream connect"),
    ("read", "upstream connected until the request was read"),
    ("decide", "the request read until it was decided and sent on"),
    ("server", "the request sent until the answer's first bytes were read"),
    ("deliver", "the answer read until the program had its first bytes"),
    ("rest", "the answer's first bytes until its end"),
    ("total", "the request's whole time"),
]


def stages(request, trace):
    _, _, start, connected, first, end = request
    accepted = trace[1]
    marks = dict(zip(["owner", "verdict", "connected", "request_read", "request_sent", "answer_read", "closed"],
                     [m * 1000 if m >= 0 else None for m in trace[2:]]))

    def at(name):
        m = marks[name]
        return None if m is None else accepted + m

    def span(a, b):
        return None if a is None or b is None else (b - a) / 1e6

    return {
        "connect": span(start, connected),
        "queue": span(connected, accepted),
        "owner": span(accepted, at("owner")),
        "verdict": span(at("owner"), at("verdict")),
        "upstream": span(at("verdict"), at("connected")),
        "read": span(at("connected"), at("request_read")),
        "decide": span(at("request_read"), at("request_sent")),
        "server": span(at("request_sent"), at("answer_read")),
        "deliver": span(at("answer_read"), first or None),
        "rest": span(first or None, end),
        "total": span(start, end),
    }


def report(requests_file, trace_file):
    traces = {}
    with open(trace_file) as f:
        for line in f:
            fields = line.split()
            if len(fields) != 9 or not fields[0].isdigit():
                continue
            traces.setdefault(int(fields[0]), []).append([int(x) for x in fields])
    rows = []
    with open(requests_file) as f:
        for line in f:
            fields = line.split()
            if len(fields) != 6:
                continue
            request = [int(x) for x in fields]
            status, port, start, _, _, end = request
            if status != 200:
                continue
            # The relay's connection of that port accepted during the request.
            match = [t for t in traces.get(port, []) if start <= t[1] <= end]
            if match:
                rows.append(stages(request, match[0]))
    if not rows:
        print("    (no request matched the relay's trace)")
        return

    def quantile(values, q):
        values = sorted(values)
        return values[min(len(values) - 1, int(q * len(values)))]

    print(f"    {'stage':<9} {'median':>7} {'p90':>7} {'max':>7}   ({len(rows)} requests, ms)")
    for name, what in STAGES:
        values = [r[name] for r in rows if r[name] is not None]
        if values:
            print(f"    {name:<9} {quantile(values, 0.5):7.1f} {quantile(values, 0.9):7.1f} {max(values):7.1f}   {what}")
    print("    slowest: " + " ".join(name for name, _ in STAGES))
    for r in sorted(rows, key=lambda r: r["total"], reverse=True)[:3]:
        print("      " + " ".join("-" if r[name] is None else f"{r[name]:.1f}" for name, _ in STAGES))


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "report":
        report(sys.argv[2], sys.argv[3])
        return
    host, port, path, count, rate = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), float(sys.argv[5])
    period = 1e9 / rate
    began = time.monotonic_ns()
    for i in range(count):
        due = began + int(i * period)
        now = time.monotonic_ns()
        if due > now:
            time.sleep((due - now) / 1e9)
        print(one(host, port, path, 20), flush=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""What a killed run cost, from two nginx access logs in the format
'$request_uri $status $bytes_sent $http_range':

    overlap.py KILLED_LOG BOTH_LOG URI

KILLED_LOG holds the killed run's requests, BOTH_LOG the same lines followed by the resumed run's.
For the requests of URI it prints "A/B" in MB: A the body bytes the killed run was sent, B the
bytes of the file sent to both runs (what the resume asked for again). A body is taken to start
at its range's first byte; each request's headers (about 300 bytes) are not counted as body.
"""
import re
import sys

HEADERS = 300


def ranges(lines, uri):
    out = []
    for line in lines:
        parts = line.split()
        if len(parts) < 3 or parts[0] != uri:
            continue
        match = re.match(r"bytes=(\d+)-", parts[3]) if len(parts) > 3 else None
        begin = int(match.group(1)) if match else 0
        out.append((begin, begin + max(0, int(parts[2]) - HEADERS)))
    return out


def main():
    killed_log, both_log, uri = sys.argv[1:4]
    with open(killed_log) as f:
        killed = f.readlines()
    with open(both_log) as f:
        both = f.readlines()
    first = ranges(killed, uri)
    second = ranges(both[len(killed):], uri)
    twice = sum(max(0, min(e1, e2) - max(b1, b2)) for b1, e1 in first for b2, e2 in second)
    print("%.1f/%.1f" % (sum(e - b for b, e in first) / 1e6, twice / 1e6))


if __name__ == "__main__":
    sys.exit(main())

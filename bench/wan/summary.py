# SPDX-License-Identifier: Apache-2.0
"""The WAN benchmark's table: for each case and round trip, the median of the plug-in's calls
through the JVM and of the bare client's on a kept-alive connection and with a new connection per
call, their ratios, and each figure in round trips ((time - time with no delay) / round trip).
For the relay bursts, the connections opened during them, from the host's log.
Usage: summary.py WORK RTT...   (the first RTT is 0)"""

import json
import os
import statistics
import sys

CASES = ("relay", "login", "login-after", "subscribe")
LABELS = {"relay": "a relay in a burst (extended, 1 KiB)", "login": "a login",
          "login-after": "a login right after another call", "subscribe": "a subscribe"}


def read_times(path):
    """{case: {"ours": [us...], "kept": [...], "new": [...]}}, and the bursts' windows (ms)."""
    out, windows, start = {}, [], None
    with open(path, encoding="utf-8") as f:
        for line in f:
            parts = line.split()
            if len(parts) < 3 or parts[0] not in CASES:
                continue
            case, what = parts[0], parts[1]
            figures = out.setdefault(case, {"ours": [], "kept": [], "new": []})
            if what == "ours":
                figures["ours"].append(float(parts[2]))
            elif what in ("peer-kept-each", "peer-new-each"):
                figures[what.split("-")[1]].extend(float(x) for x in parts[2:])
            elif what == "burst-start":
                start = int(parts[2])
            elif what == "burst-end":
                windows.append((start, int(parts[2])))
    return out, windows


def burst_connections(log_path, windows):
    """(bursts, relays, connections opened for the bursts' relays): a relay is on a new
    connection when the plug-in's request before it came on another one."""
    entries = []
    with open(log_path, encoding="utf-8") as f:
        for line in f:
            e = json.loads(line)
            if e.get("user") == "admin" and e.get("server") == "esx" and "http_method" in e:
                entries.append(e)
    relays = opened = 0
    for start, end in windows:
        previous = None
        for e in entries:
            t = e["time"] * 1000
            if t < start:
                previous = e["connection"]
                continue
            if t > end + 1:  # the end was taken in whole milliseconds
                break
            if e.get("method") == "InvokeCommandEx":
                relays += 1
                if e["connection"] != previous:
                    opened += 1
            previous = e["connection"]
    return len(windows), relays, opened


def main():
    work, rtts = sys.argv[1], [int(r) for r in sys.argv[2:]]
    medians, windows = {}, {}
    for rtt in rtts:
        times, windows[rtt] = read_times(os.path.join(work, "times-%d.txt" % rtt))
        for case, figures in times.items():
            for who, values in figures.items():
                if values:
                    medians[(case, rtt, who)] = statistics.median(values) / 1000.0
    print()
    print("| case | round trip | plug-in through the JVM | bare client, kept connection | bare client, "
          "new connection per call | ratio to kept | ratio to new | round trips: plug-in / kept / new |")
    print("|---|---|---|---|---|---|---|---|")
    for case in CASES:
        for rtt in rtts:
            got = [medians.get((case, rtt, who)) for who in ("ours", "kept", "new")]
            if None in got:
                continue
            ours, kept, new = got
            if rtt > 0 and all((case, 0, who) in medians for who in ("ours", "kept", "new")):
                trips = " / ".join("%.1f" % ((medians[(case, rtt, who)] - medians[(case, 0, who)]) / rtt)
                                   for who in ("ours", "kept", "new"))
            else:
                trips = ""
            print("| %s | %d ms | %.1f ms | %.1f ms | %.1f ms | %.2f | %.2f | %s |" % (
                LABELS[case], rtt, ours, kept, new, ours / kept, ours / new, trips))
    log = os.path.join(work, "host.log")
    if os.path.exists(log):
        for rtt in rtts:
            if windows.get(rtt):
                bursts, relays, opened = burst_connections(log, windows[rtt])
                print("relay bursts at %d ms: %d bursts, %d relays, %d of them on a connection opened for them"
                      % (rtt, bursts, relays, opened))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The figures of bench/login/run.sh from the files it left in its work folder.

    summary.py WORK MULTICAST_WAIT_MS SITUATION... -- LABEL...     (JVM logins against the peer)
    summary.py --console WORK SITUATION... -- LABEL...           (console logins, build against build)
"""
import glob
import os
import statistics
import sys

GOALS = {"address": 1.5, "name": 1.5, "unreached": 1.5}


def numbers(pattern, key):
    out = []
    for path in sorted(glob.glob(pattern)):
        with open(path) as f:
            for line in f:
                words = line.split()
                if words and words[0] == key:
                    out.extend(float(w) / 1000.0 for w in words[1:])
    return out


def spread(values):
    return "%.1f (%.1f-%.1f, n=%d)" % (statistics.median(values), min(values), max(values), len(values))


def slp_outcome(work, situation, label):
    """What the library's lines say the namespace probe did, over every login of that build."""
    logins = found = retried = missed = 0
    for path in glob.glob(os.path.join(work, "lines-%s-%s-*.log" % (situation, label))):
        with open(path, errors="replace") as f:
            for line in f:
                if line.startswith("Initialise host name to"):
                    logins += 1
                elif line.startswith("Trying with hostname"):
                    retried += 1
                elif line.startswith("SLP does not find the server."):
                    missed += 1
    found = logins - missed
    return "namespaces from SLP in %d/%d, host-name try in %d" % (found, logins, retried)


def jvm(work, wait_ms, situations, labels):
    print("\nlogin through authenticateUser against the peer (medians in ms; min-max; n logins):")
    for situation in situations:
        peer = numbers(os.path.join(work, "times-%s-*.txt" % situation), "peer-each")
        if not peer:
            continue
        p = statistics.median(peer)
        resumed = numbers(os.path.join(work, "times-%s-*.txt" % situation), "peer-resumed-each")
        print("  %s: peer %s%s" % (situation, spread(peer),
                                   "; resuming its TLS session %s" % spread(resumed) if resumed else ""))
        for label in labels:
            logins = numbers(os.path.join(work, "times-%s-%s-*.txt" % (situation, label)), "login")
            if not logins:
                continue
            m = statistics.median(logins)
            own = numbers(os.path.join(work, "times-%s-%s-*.txt" % (situation, label)), "peer-each")
            if situation in GOALS:
                goal = "goal <= %.2f: %s" % (GOALS[situation], "met" if m / p <= GOALS[situation] else "not met")
            else:
                goal = "goal <= peer + %d ms = %.1f: %s (login - peer = %.1f ms)" % (
                    wait_ms, p + wait_ms, "met" if m <= p + wait_ms else "not met", m - p)
            print("    %-7s login %s, ratio %.2f (to its own rounds' peer %.2f); %s; %s" % (
                label, spread(logins), m / p, m / statistics.median(own), goal,
                slp_outcome(work, situation, label)))
        if len(labels) == 2:
            a = numbers(os.path.join(work, "times-%s-%s-*.txt" % (situation, labels[0])), "login")
            b = numbers(os.path.join(work, "times-%s-%s-*.txt" % (situation, labels[1])), "login")
            if a and b:
                print("    %s / %s: %.3f" % (labels[0], labels[1], statistics.median(a) / statistics.median(b)))


def console(work, situations, labels):
    print("\nconsole login from start to exit (medians in ms; min-max; n runs):")
    for situation in situations:
        medians = {}
        for label in labels:
            runs = numbers(os.path.join(work, "console-%s-%s.txt" % (situation, label)), "console")
            if runs:
                medians[label] = statistics.median(runs)
                print("  %-9s %-7s %s" % (situation, label, spread(runs)))
        start = numbers(os.path.join(work, "console-%s-start.txt" % situation), "console")
        if start:
            s = statistics.median(start)
            print("  %-9s %-7s %s" % (situation, "--help", spread(start)))
            for label in labels:
                if label in medians:
                    print("  %-9s %-7s login's share (median - --help) %.1f ms" % (situation, label, medians[label] - s))
        if len(medians) == 2:
            print("  %-9s %s / %s: %.3f" % (situation, labels[0], labels[1], medians[labels[0]] / medians[labels[1]]))


def main(argv):
    split = argv.index("--")
    labels = argv[split + 1:]
    if argv[1] == "--console":
        console(argv[2], argv[3:split], labels)
    else:
        jvm(argv[1], int(argv[2]), argv[3:split], labels)


if __name__ == "__main__":
    main(sys.argv)

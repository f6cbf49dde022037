#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Lists every test that did not run, from ctest's JUnit file, and why.

Usage: skipped.py JUNIT_XML [STAGE [COUNT_FILE]]

A ctest entry can be skipped as a whole (exit code 77 from the namespace runner, or a Google Test
case that called GTEST_SKIP), or pass while tests inside it were skipped: Google Test cases in a
binary run as one entry ("[  SKIPPED ] Suite.Name"), Python unittest cases ("... skipped 'why'")
and JUnit cases whose assumptions did not hold ("SKIPPED: Class.method: why", written by the
JUnit runner of java/test). Each of those counts as one skipped test.

Prints one line per skipped test and a count per reason (and writes the number of skipped tests
into COUNT_FILE when given), then exits 1 when any test was skipped
and the environment variable CI is set, unless CIMPLUGIN_ALLOW_SKIPS=1; otherwise exits 0.
"""

import collections
import os
import re
import sys
import xml.etree.ElementTree as ET

GTEST_SKIPPED = re.compile(r"^\[  SKIPPED \] (\S+\.\S+) \(\d+ ms\)$")
GTEST_REASON = re.compile(r"^\S+:\d+: Skipped$")
UNITTEST_CASE = re.compile(r"^\s*(\w+) \(([\w.]+)\)(?: \[(.*?)\])?")
UNITTEST_SKIPPED = re.compile(r" \.\.\. skipped '(.*)'$")
JUNIT_SKIPPED = re.compile(r"^SKIPPED: (\S+): (.*)$")


def gtest_skips(lines):
    """(test, reason) for each Google Test case the output reports as skipped."""
    out, pending = [], None
    for i, line in enumerate(lines):
        if GTEST_REASON.match(line):
            # The message follows on the next lines, up to the case's closing line.
            text = []
            for follow in lines[i + 1:]:
                if follow.startswith("[  SKIPPED ]") or follow.startswith("[       OK ]") or \
                        follow.startswith("[  FAILED  ]"):
                    break
                text.append(follow.strip())
            pending = " ".join(t for t in text if t) or "skipped"
        m = GTEST_SKIPPED.match(line)
        if m:
            out.append((m.group(1), pending or "skipped"))
            pending = None
    return out


def skips_of(case):
    """(test, reason) for each test of one ctest entry that did not run."""
    name = case.get("name")
    out_el = case.find("system-out")
    text = out_el.text if out_el is not None and out_el.text else ""
    lines = text.splitlines()
    status = case.get("status")
    found = gtest_skips(lines)
    case_name = None
    for line in lines:
        c = UNITTEST_CASE.match(line)
        if c:
            # "test_x (module.Class.test_x)" (Python 3.11) or "test_x (module.Class)"; a docstring
            # line may come between it and the outcome.
            method, where, subtest = c.group(1), c.group(2), c.group(3)
            case_name = where if where.endswith("." + method) else where + "." + method
            if subtest:
                case_name += " [%s]" % subtest
        m = UNITTEST_SKIPPED.search(line)
        if m:
            found.append((case_name or line.split(" ")[0], m.group(1)))
            case_name = None
            continue
        m = JUNIT_SKIPPED.match(line)
        if m:
            found.append((m.group(1), m.group(2)))
    if status in ("notrun", "skipped", "disabled") or case.find("skipped") is not None:
        if found:
            # A Google Test case that skipped itself: its own reason.
            return [(name, found[0][1])]
        # The whole entry did not run (the namespace runner's exit 77, say); whatever it holds
        # counts as one. Its reason: its last "SKIPPED: " line, else its last line of output.
        reason = None
        for line in lines:
            if line.startswith("SKIPPED: "):
                reason = line[len("SKIPPED: "):]
        if reason is None:
            rest = [l.strip() for l in lines if l.strip()]
            skipped = case.find("skipped")
            reason = rest[-1] if rest else (skipped.get("message") if skipped is not None else None) or "not run"
        return [(name + " (whole entry)", reason)]
    return [("%s: %s" % (name, t) if t != name else t, r) for t, r in found]


def main():
    if len(sys.argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    path = sys.argv[1]
    stage = sys.argv[2] if len(sys.argv) > 2 else "tests"
    count_file = sys.argv[3] if len(sys.argv) > 3 else None
    try:
        root = ET.parse(path).getroot()
    except (OSError, ET.ParseError) as e:
        print("== skipped (%s): cannot read %s: %s" % (stage, path, e))
        return 1
    skipped = []
    for case in root.iter("testcase"):
        skipped += skips_of(case)
    if count_file:
        with open(count_file, "w") as f:
            f.write("%d\n" % len(skipped))
    if not skipped:
        print("== skipped (%s): none" % stage)
        return 0
    print("== skipped (%s): %d tests did not run" % (stage, len(skipped)))
    for test, reason in skipped:
        print("   %s: %s" % (test, reason))
    # The usual causes, counted; any other reason is counted as it was given.
    def cause(reason):
        if "shared/ref" in reason or "reference" in reason:
            return "reference data (../shared/ref) absent or incomplete"
        if "network namespace" in reason:
            return "no network namespace"
        return reason
    by_cause = collections.Counter(cause(reason) for _, reason in skipped)
    print("   by cause:")
    for reason, n in by_cause.most_common():
        print("   %5d  %s" % (n, reason))
    if os.environ.get("CI") and os.environ.get("CIMPLUGIN_ALLOW_SKIPS") != "1":
        print("FAILED: %d tests skipped (%s) under CI; set CIMPLUGIN_ALLOW_SKIPS=1 to accept that"
              % (len(skipped), stage))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

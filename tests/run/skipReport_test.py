# SPDX-License-Identifier: Apache-2.0
"""The test command's skip report (scripts/skipped.py) over a ctest JUnit file holding each way a
test can be skipped, with output as Google Test, Python unittest, the JUnit runner and the
namespace runner write it."""

import os
import subprocess
import sys
import tempfile
import unittest
from xml.sax.saxutils import escape

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "skipped.py")

GTEST_CASE_SKIPPED = """Running main() from ./googletest/src/gtest_main.cc
Note: Google Test filter = XmlReader.ExportRequestsDecode
[==========] Running 1 test from 1 test suite.
[ RUN      ] XmlReader.ExportRequestsDecode
/src/tests/cim/xml/XmlReaderTest.cpp:270: Skipped
reference file a.xml not found under /x/../shared/ref
[  SKIPPED ] XmlReader.ExportRequestsDecode (0 ms)
[==========] 1 test from 1 test suite ran. (0 ms total)
[  PASSED  ] 0 tests.
[  SKIPPED ] 1 test, listed below:
[  SKIPPED ] XmlReader.ExportRequestsDecode
"""

GTEST_BINARY_WITH_TWO_SKIPPED = """[ RUN      ] Sim.Login
[       OK ] Sim.Login (5 ms)
[ RUN      ] Sim.Relay
/src/tests/session/x.cpp:10: Skipped
needs the simulator
[  SKIPPED ] Sim.Relay (0 ms)
[ RUN      ] Sim.Alert
/src/tests/session/x.cpp:20: Skipped

[  SKIPPED ] Sim.Alert (1 ms)
[  PASSED  ] 1 test.
[  SKIPPED ] 2 tests, listed below:
[  SKIPPED ] Sim.Relay
[  SKIPPED ] Sim.Alert
"""

UNITTEST = """test_a (test_slp.Captures.test_a) ... skipped 'reference data not found at /x/shared/ref'
test_b (test_slp.Captures.test_b) ... 
  test_b (test_slp.Captures.test_b) [first] ... skipped 'reference data not found at /x/shared/ref'
  test_b (test_slp.Captures.test_b) [second] ... ok
test_c (test_slp.SLP)
A docstring line ... skipped 'wbemcli not installed'
test_d (test_slp.SLP.test_d) ... ok

OK (skipped=3)
"""

JUNIT = """JUnit version 4.13.2
SKIPPED: plugins.LoginTest: tools/hostsim is not there
SKIPPED: plugins.RelayTest.sendsTheCommand: assumption not met
..
OK (2 tests)
"""

NETNS = "SKIPPED: cannot make a network namespace here (needs root or user namespaces); not run on the host network\n"


def case(name, status, output, skipped=False):
    mark = '<skipped message="SKIP_RETURN_CODE=77" />' if skipped else ""
    return ('<testcase name="%s" classname="%s" time="0.1" status="%s">%s<system-out>%s</system-out>'
            "</testcase>" % (name, name, status, mark, escape(output)))


def junit(*cases):
    return ('<?xml version="1.0" encoding="UTF-8"?><testsuite name="(empty)" tests="%d">%s</testsuite>'
            % (len(cases), "".join(cases)))


class SkipReport(unittest.TestCase):
    def run_report(self, text, **env):
        with tempfile.TemporaryDirectory() as d:
            path, count = os.path.join(d, "junit.xml"), os.path.join(d, "count")
            with open(path, "w") as f:
                f.write(text)
            environment = {k: v for k, v in os.environ.items() if k not in ("CI", "CIMPLUGIN_ALLOW_SKIPS")}
            environment.update(env)
            p = subprocess.run([sys.executable, SCRIPT, path, "main", count], capture_output=True, text=True,
                               env=environment)
            with open(count) as f:
                return p.returncode, p.stdout, int(f.read())

    EVERY_KIND = junit(
        case("XmlReader.ExportRequestsDecode", "notrun", GTEST_CASE_SKIPPED, skipped=True),
        case("session_sim_tests", "run", GTEST_BINARY_WITH_TWO_SKIPPED),
        case("hostsim.test_slp.netns", "run", UNITTEST),
        case("jvm_LoginTest", "run", JUNIT),
        case("listener_port_tests", "notrun", NETNS, skipped=True),
        case("netns_bridged", "notrun", "SKIPPED: cannot make network namespaces here\n", skipped=True),
        case("quiet_entry", "notrun", "", skipped=True),
        case("include_boundaries", "run", "include boundaries hold\n"),
    )

    def test_every_kind_of_skip_is_counted_and_named_with_its_reason(self):
        rc, out, count = self.run_report(self.EVERY_KIND)
        self.assertEqual(rc, 0, out)
        self.assertEqual(count, 11, out)
        for line in [
            "XmlReader.ExportRequestsDecode: reference file a.xml not found under /x/../shared/ref",
            "session_sim_tests: Sim.Relay: needs the simulator",
            "session_sim_tests: Sim.Alert: skipped",
            "hostsim.test_slp.netns: test_slp.Captures.test_a: reference data not found at /x/shared/ref",
            "hostsim.test_slp.netns: test_slp.Captures.test_b [first]: reference data not found at /x/shared/ref",
            "hostsim.test_slp.netns: test_slp.SLP.test_c: wbemcli not installed",
            "jvm_LoginTest: plugins.LoginTest: tools/hostsim is not there",
            "jvm_LoginTest: plugins.RelayTest.sendsTheCommand: assumption not met",
            "listener_port_tests (whole entry): cannot make a network namespace here",
            "netns_bridged (whole entry): cannot make network namespaces here",
            "quiet_entry (whole entry): SKIP_RETURN_CODE=77",
        ]:
            self.assertIn("   " + line, out)
        self.assertIn("== skipped (main): 11 tests did not run", out)
        self.assertIn("    3  reference data (../shared/ref) absent or incomplete", out)
        self.assertIn("    2  no network namespace", out)
        self.assertNotIn("include_boundaries", out)

    def test_under_ci_a_skip_fails_unless_allowed(self):
        cases = [
            ("no CI", {}, 0),
            ("CI", {"CI": "true"}, 1),
            ("CI with skips allowed", {"CI": "true", "CIMPLUGIN_ALLOW_SKIPS": "1"}, 0),
            ("CI with another value", {"CI": "1", "CIMPLUGIN_ALLOW_SKIPS": "yes"}, 1),
        ]
        for what, env, want in cases:
            with self.subTest(what):
                rc, out, _ = self.run_report(self.EVERY_KIND, **env)
                self.assertEqual(rc, want, out)
                if want:
                    self.assertIn("FAILED: 11 tests skipped (main) under CI", out)

    def test_nothing_skipped_passes_under_ci(self):
        rc, out, count = self.run_report(junit(case("a", "run", "[  PASSED  ] 3 tests.\n")), CI="true")
        self.assertEqual((rc, count), (0, 0))
        self.assertIn("== skipped (main): none", out)

    def test_an_unreadable_report_fails(self):
        with tempfile.TemporaryDirectory() as d:
            p = subprocess.run([sys.executable, SCRIPT, os.path.join(d, "absent.xml"), "main"],
                               capture_output=True, text=True)
        self.assertEqual(p.returncode, 1)
        self.assertIn("cannot read", p.stdout)


if __name__ == "__main__":
    unittest.main()
